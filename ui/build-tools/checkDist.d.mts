export function distProblems(files: string[], read: (file: string) => string): string[];
export function expectedDocument(script: string, sheet: string): string;
