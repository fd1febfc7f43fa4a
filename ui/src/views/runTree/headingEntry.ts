// An entry of a result file's headings, as the run tree lists it under the file.

export interface HeadingEntry {
  anchor: string;
  number: number | null;
  label: string;
}
