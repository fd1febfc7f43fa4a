// Privacy levels of a vault rendering, most private first. A level includes every layer whose
// index is at or below its own.

export const privacyLevels = ['actions', 'insights', 'patterns', 'entities', 'facts', 'raw'] as const;

export type PrivacyLevel = (typeof privacyLevels)[number];

/**
 * The index of a level. A level that is unknown or missing counts as the most private tier an
 * export can choose ("insights"): guessing wrong must never publish raw documents.
 */
export function levelIndex(level: unknown): number {
  const i = privacyLevels.indexOf(level as PrivacyLevel);
  return i >= 0 ? i : privacyLevels.indexOf('insights');
}
