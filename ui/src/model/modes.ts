// Run modes, in the order of the mode tabs.

export type RunMode = 'local' | 'tee';

export interface RunModeInfo {
  key: RunMode;
  label: string;
  btnClass: string;
  trust: string;
}

export const RUN_MODES: readonly RunModeInfo[] = [
  {
    key: 'local',
    label: 'Local',
    btnClass: 'run-btn-local',
    trust: '🔒 Nothing leaves your machine. All processing is local.',
  },
  {
    key: 'tee',
    label: 'Private Cloud',
    btnClass: 'run-btn-tee',
    trust:
      '🔒 Private Cloud — only encrypted, anonymized data reaches a Trusted Execution Environment (TEE). Raw files never leave your machine. Attested backend: Tinfoil.',
  },
];

export function isRunMode(value: unknown): value is RunMode {
  return RUN_MODES.some((m) => m.key === value);
}

export function modeInfo(mode: RunMode): RunModeInfo {
  return RUN_MODES.find((m) => m.key === mode) ?? RUN_MODES[0]!;
}

/** Whether each mode can be chosen, and why Local cannot when it cannot. */
export interface ModeAvailability {
  teeKeySet: boolean;
  localUsable: boolean;
  localDisabledReason: string | null;
}

export const INITIAL_AVAILABILITY: ModeAvailability = {
  teeKeySet: false,
  localUsable: false,
  localDisabledReason: null,
};

export function modeUsable(mode: RunMode, a: ModeAvailability): boolean {
  return mode === 'local' ? a.localUsable : a.teeKeySet;
}

/** Tooltip of a disabled mode tab. */
export function disabledTabTooltip(mode: RunMode, a: ModeAvailability): string {
  if (mode === 'tee') return 'Set a Tinfoil API key in Settings to enable Private Cloud mode';
  return a.localDisabledReason ?? 'Set up a local model in Settings to enable Local mode.';
}
