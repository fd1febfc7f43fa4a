// Privacy tiers, from the most private to the least. A tier's index is its rank: an export at a
// chosen tier includes every tier at or below that index.

export type PrivacyLevel = 'actions' | 'insights' | 'patterns' | 'entities' | 'facts' | 'raw';

export interface PrivacyTier {
  level: PrivacyLevel;
  name: string;
  /** Entry of the export dialog's count record. */
  countKey: 'actions' | 'insights' | 'patterns' | 'entities' | 'facts' | 'rawDocs';
  noun: string;
  nounPlural?: string;
  /** Included in every export. */
  floor?: boolean;
  /** Exports the raw source documents. */
  raw?: boolean;
}

export const PRIVACY_TIERS: readonly PrivacyTier[] = [
  { level: 'actions', name: 'Actions', countKey: 'actions', noun: 'action', floor: true },
  { level: 'insights', name: 'Insights', countKey: 'insights', noun: 'insight', floor: true },
  { level: 'patterns', name: 'Patterns', countKey: 'patterns', noun: 'pattern' },
  { level: 'entities', name: 'Entities', countKey: 'entities', noun: 'entity', nounPlural: 'entities' },
  { level: 'facts', name: 'Facts', countKey: 'facts', noun: 'fact' },
  { level: 'raw', name: 'Raw Inputs', countKey: 'rawDocs', noun: 'source document', raw: true },
];

export const DEFAULT_PRIVACY_LEVEL: PrivacyLevel = 'insights';

/** The lowest tier the export slider can select (index 1). */
export const MIN_SLIDER_TIER_INDEX = 1;

export function isPrivacyLevel(value: unknown): value is PrivacyLevel {
  return PRIVACY_TIERS.some((t) => t.level === value);
}

export function tierIndex(level: PrivacyLevel): number {
  return PRIVACY_TIERS.findIndex((t) => t.level === level);
}

export function tierNounPlural(t: PrivacyTier): string {
  return t.nounPlural ?? `${t.noun}s`;
}
