"""Run folders for the page benchmarks, written straight into a state root: one run with a fact
topic of 5,000 facts and a 1 MB input document carrying 5,000 evidence spans, and any number of
small finished runs to export."""
import json
import os

TOPICS = ['health', 'work', 'relationships', 'money', 'learning']


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def _run_folder(home, run_id, created_at):
    folder = os.path.join(home, '.quillmere', 'logs', run_id)
    sidecar = {'agent': 'app', 'run_id': run_id, 'short_id': run_id.rsplit('-', 1)[-1], 'created_at': created_at,
               'mode': 'local', 'status': 'completed', 'inputs': ['/tmp/bench.md'], 'input_count': 1}
    _write(os.path.join(folder, 'run.json'), json.dumps(sidecar))
    return folder


def _document(n_lines, line_len):
    lines = []
    for i in range(n_lines):
        base = f'Line {i:05d}: I walked with Ana and we talked about work, sleep and money. '
        lines.append((base * (line_len // len(base) + 1))[:line_len])
    return '\n'.join(lines) + '\n'


def _facts(topic, n, doc_id, doc, spans_per_fact=1):
    out = []
    step = max(1, len(doc) // max(1, n * spans_per_fact))
    for i in range(n):
        evidence = []
        for k in range(spans_per_fact):
            off = (i * spans_per_fact + k) * step
            evidence.append({'text': doc[off:off + 40], 'approximate': False, 'file_path': doc_id,
                             'file_offset': off, 'file_length': 40})
        out.append({'type': 'event' if i % 3 else 'state', 'summary': f'{topic} fact number {i}',
                    'occurred_at': f'2026-{1 + i % 12:02d}-{1 + i % 28:02d}' if i % 5 else '',
                    'confidence': 0.5 + (i % 50) / 100, 'topics': [topic],
                    'entities': [{'entity': {'name': 'Ana', 'entity_type': 'person'}, 'name': 'Ana',
                                  'type': 'person', 'role': 'friend'}],
                    'evidence': evidence})
    return out


def _write_results(folder, facts_by_topic, doc_id, doc):
    st = os.path.join(folder, 'stages')
    _write(os.path.join(st, '00-ingestion', 'documents', doc_id + '.md'), doc)
    patterns = {}
    for topic, facts in facts_by_topic.items():
        _write(os.path.join(st, '01-extraction', 'facts', topic + '.jsonl'), ''.join(json.dumps(f) + '\n' for f in facts))
        patterns[topic] = [{'kind': 'recurring theme', 'name': f'{topic} pattern {j}', 'count': 3,
                            'description': f'A recurring {topic} theme.',
                            'source_facts': [[(j * 7 + k) % len(facts), 0.5 + k / 10] for k in range(4)]}
                           for j in range(min(20, len(facts)))] if facts else []
        _write(os.path.join(st, '03-patterns', 'patterns', topic + '.json'), json.dumps(patterns[topic]))
    insights = {'cross_domain': [{'name': f'Insight {i}', 'domains': list(facts_by_topic)[:2], 'description': 'd',
                                  'source_patterns': [[t, i % 5, 0.8] for t in facts_by_topic if patterns[t]]}
                                 for i in range(5)],
                'critical': [{'name': 'Critical one', 'source_patterns': [[list(facts_by_topic)[0], 0, 1]]}]}
    _write(os.path.join(st, '04-insights', 'phase_1_marker.json'), json.dumps(insights))
    actions = {'actions': [{'recommendation': f'Action {i}', 'review_date': '2026-05-01', 'horizon': 'week',
                            'why': 'See [1] and [6].', 'source_insights': [['cross_domain', i % 5, 0.7]]}
                           for i in range(8)]}
    _write(os.path.join(st, '05-actions', 'phase_1_marker.json'), json.dumps(actions))
    entities = {'entities': [{'canonical_id': 'ana', 'canonical_name': 'Ana', 'entity_type': 'person',
                              'evidence_fact_refs': [[TOPICS[0], i] for i in range(40)]}],
                'relations': [], 'subject': {'canonical_id': 'me'}}
    _write(os.path.join(st, '02-entities', 'phase_3_marker.json'), json.dumps(entities))


def big_run(home, run_id='2026-06-01T00-00-00Z-big1'):
    """5,000 facts in topic "health"; a 1 MB document "big" with 5,000 spans."""
    folder = _run_folder(home, run_id, '2026-06-01T00:00:00Z')
    doc = _document(10240, 101)  # 10,240 lines of 102 characters: about 1 MiB
    facts = {'health': _facts('health', 5000, 'big', doc)}
    _write_results(folder, facts, 'big', doc)
    return run_id


def small_runs(home, count):
    ids = []
    for i in range(count):
        run_id = f'2026-05-{1 + i % 28:02d}T00-00-{i:02d}Z-s{i:03d}'
        folder = _run_folder(home, run_id, f'2026-05-{1 + i % 28:02d}T00:00:{i:02d}Z')
        doc = _document(200, 90)
        facts = {t: _facts(t, 40, 'notes', doc) for t in TOPICS}
        _write_results(folder, facts, 'notes', doc)
        ids.append(run_id)
    return ids
