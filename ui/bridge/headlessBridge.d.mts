import type { Bridge } from '../src/ipc';

export type JournalEntry = { cmd: string; args?: object } | { event: string; payload: unknown };

export interface Headless {
  bridge: Bridge;
  home: string;
  journal: JournalEntry[];
  stop(): Promise<number | string | null>;
  stderr(): string;
}

export function headlessAvailable(): boolean;
export function makeHome(files?: Record<string, string>): string;
export function startHeadless(options?: {
  home?: string;
  env?: Record<string, string>;
  stub?: Record<string, (args: Record<string, unknown>) => unknown>;
}): Headless;
