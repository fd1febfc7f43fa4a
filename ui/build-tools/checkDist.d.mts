export function distProblems(files: string[], read: (file: string) => string): string[];
