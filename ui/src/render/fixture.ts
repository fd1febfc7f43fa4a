// One small run, used by the renderer's golden files and by the result view tests.

export const fixtureRunId = '2026-03-04T05-06-07Z-k3mq';

export const fixtureInputs: Record<string, string> = {
  'journal/march': 'Walked by the river with Ana.\nShe said <b>hello</b> to the dog!\nWe talked about work (the launch).',
  notes: 'Slept badly again.\nCoffee helps.',
};

export const fixtureFacts: Record<string, unknown[]> = {
  relationships: [
    {
      type: 'event',
      summary: 'Walked by the river with Ana',
      occurred_at: '2026-03-01',
      confidence: 0.8,
      entities: [
        { entity: { name: 'Ana', entity_type: 'person' }, role: 'companion' },
        { name: 'River', type: 'place', role: 'mentioned' },
      ],
      topics: ['relationships', 'health'],
      tags: ['outdoors'],
      evidence: [
        { text: 'Walked by the river\nwith Ana', file_path: 'journal/march', file_offset: 0, file_length: 28 },
      ],
    },
    {
      item_type: 'fact',
      summary: 'Ana greets the "dog" with <b>hello</b>',
      confidence: 1,
      evidence: [
        { text: 'She said <b>hello</b> to the dog', file_path: 'journal/march', file_offset: 30, file_length: 32, approximate: true },
        { text: 'unplaced quote' },
      ],
    },
    { type: 'event', summary: 'Talked about the launch', occurred_at: '2026-03-02', evidence: [] },
  ],
  health: [
    {
      type: 'state',
      summary: 'Sleeps badly',
      confidence: 0.5,
      evidence: [{ text: 'Slept badly again.', file_path: 'notes', file_offset: 0, file_length: 17 }],
    },
  ],
  empty_topic: [],
};

export const fixturePatterns: Record<string, unknown[]> = {
  relationships: [
    {
      kind: 'Recurring Theme',
      name: 'Time outdoors with Ana',
      count: 2,
      description: 'Walks recur.',
      source_facts: [
        [0, 0.9],
        [1, 0.5],
        [7, 0.3],
      ],
    },
    { kind: 'recurring  theme', name: 'Greetings', count: 1, domain: 'social', source_facts: [[1, 1]], hallucinated_ref_count: 2 },
  ],
  health: [{ name: 'Poor sleep', count: 1, description: 'Sleep is short.', source_facts: [[0, 0.015]] }],
  nothing: [],
};

export const fixtureInsights = {
  cross_domain: [
    {
      name: 'Outdoors lifts mood',
      domains: ['relationships', 'health'],
      description: 'Walks with friends go with better days.',
      mechanism: 'Light and company.',
      implication: 'Plan walks.',
      proposed_actions: ['Walk twice a week'],
      source_patterns: [
        ['relationships', 0, 0.5],
        ['health', 0, 0.25],
        ['missing', 3, 0.1],
      ],
    },
  ],
  critical: [{ name: 'Sleep debt', domains: [], source_patterns: [['health', 0, 1]], hallucinated_ref_count: 1 }],
};

export const fixtureActions = {
  actions: [
    {
      recommendation: 'Walk with Ana on Sundays',
      review_date: '2026-04-01',
      horizon: 'week',
      score: 0.725,
      confidence: 0.9,
      objective: 'Keep [1] going; see [2] and [3] and x[1].',
      why: 'Because [02].',
      kind: 'habit',
      regret_reduction: 0.5,
      source_insights: [
        ['cross_domain', 0, 0.5],
        ['critical', 4, 0.2],
      ],
    },
    { recommendation: 'Go to bed earlier', review_date: '2026-03-20', regret_reduction: 1, leverage: 1, source_insights: [['critical', 0, 1]] },
  ],
};

export const fixtureEntities = {
  entities: [
    {
      canonical_id: 'ana',
      canonical_name: 'Ana',
      entity_type: 'person',
      description: '  A friend.  ',
      aliases: ['Anna'],
      evidence_fact_refs: [
        ['relationships', 0],
        { 0: 'relationships', 1: 1 },
      ],
    },
    { canonical_id: 'me', canonical_name: 'Me', entity_type: 'person' },
  ],
  relations: [
    { from_id: 'me', to_id: 'ana', relation: 'friend', confidence: 0.7 },
    { from: 'ana', to: 'me', relation: 'neighbour' },
  ],
  subject: { canonical_id: 'me' },
};

export const fixtureStats = { facts: 4, entities: 2, relations: 2, patterns: 3, insights: 2, actions: 2 };
