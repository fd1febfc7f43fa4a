// Privacy tiers of an export, most private first. An export at a tier includes every tier at or
// below its index; the slider cannot go below "insights".

export interface PrivacyTier {
  level: 'actions' | 'insights' | 'patterns' | 'entities' | 'facts' | 'raw';
  name: string;
  countKey: keyof ExportCounts;
  noun: string;
  nounPlural?: string;
  floor?: boolean;
  raw?: boolean;
}

export interface ExportCounts {
  actions: number;
  insights: number;
  patterns: number;
  entities: number;
  facts: number;
  rawDocs: number;
}

export const PRIVACY_TIERS: readonly PrivacyTier[] = [
  { level: 'actions', name: 'Actions', countKey: 'actions', noun: 'action', floor: true },
  { level: 'insights', name: 'Insights', countKey: 'insights', noun: 'insight', floor: true },
  { level: 'patterns', name: 'Patterns', countKey: 'patterns', noun: 'pattern' },
  { level: 'entities', name: 'Entities', countKey: 'entities', noun: 'entity', nounPlural: 'entities' },
  { level: 'facts', name: 'Facts', countKey: 'facts', noun: 'fact' },
  { level: 'raw', name: 'Raw Inputs', countKey: 'rawDocs', noun: 'source document', raw: true },
];

export const LOWEST_SELECTABLE_TIER = 1;
export const DEFAULT_PRIVACY_LEVEL = 'insights';

/** The tier's index, or the lowest selectable one ("insights") for a level not in the table. */
export function tierIndex(level: unknown): number {
  const i = PRIVACY_TIERS.findIndex((t) => t.level === level);
  return i >= 0 ? i : LOWEST_SELECTABLE_TIER;
}

export function tierNoun(t: PrivacyTier, n: number): string {
  return n === 1 ? t.noun : (t.nounPlural ?? `${t.noun}s`);
}
