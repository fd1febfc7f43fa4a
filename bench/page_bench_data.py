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


def big_run(home, run_id='2026-06-01T00-00-00Z-big1', n_facts=5000):
    """5,000 facts in topic "health"; a 1 MB document "big" with 5,000 spans."""
    folder = _run_folder(home, run_id, '2026-06-01T00:00:00Z')
    doc = _document(10240, 101)  # 10,240 lines of 102 characters: about 1 MiB
    facts = {'health': _facts('health', n_facts, 'big', doc)}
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


def _call_events(i, call_id, stage, attempt, retry_of, success, cached, ts):
    """The begin, end and counts lines of one simulated call, shaped as the engine writes them."""
    schema = {'schema': 'llm-calls/v1'}
    begin = {'event': 'begin', 'ts': ts, 'call_id': call_id, 'stage': stage, 'category': f'{stage}/topic-{i % 40}',
             'model': 'glm-5-2', 'started_at_iso': ts, 'template_hash': f'{i % 97:012x}',
             'budget': {'stage_cap': 4096, 'max_output': 2048, 'scaffolding': 256},
             'request_extras': {'reasoning': stage == 'insights', 'temperature': 0.2}, 'attempt': attempt,
             'provider': 'tee', 'prompt_tokens_est': 900 + i % 300, 'max_tokens_reserved': 2048, **schema}
    if retry_of:
        begin['retry_of_call_id'] = retry_of
        begin['retry_delay_ms'] = 250
    end = {'event': 'end', 'ts': ts, 'call_id': call_id, 'duration_ms': 800 + (i * 37) % 9000, 'success': success,
           'error': None if success else {'class': 'httpx_ReadTimeout', 'message': 'request timed out after 120s',
                                          'traceback': 'Traceback (most recent call last):\n  File "engine/calls.py"\n'
                                                       'httpx_ReadTimeout: request timed out after 120s'},
           'prompt_tokens': 900 + i % 300, 'completion_tokens': 400 + i % 200, 'reasoning_tokens': 50,
           'content_tokens': 350 + i % 200, 'reasoning_tokens_source': 'estimated',
           'ttft_ms': 300 + (i * 13) % 2000, 'ttfr_ms': 300 + (i * 13) % 2000, 'last_token_ms': 700 + (i * 37) % 9000,
           'max_tokens_reserved': 2048, 'llm_status': 'OK' if success else 'LOAD', 'model': 'glm-5-2', 'mode': 'tee',
           'provider': 'tee', 'cached': cached, **schema}
    if success:
        end['finish_reason'] = 'stop'
        end['cache_key'] = f'{i:032x}'
    counts = {'event': 'counts', 'ts': ts, 'call_id': call_id,
              'input': {'prompt_chars': 3600, 'prompt_tokens': 900 + i % 300},
              'output': {'items': 3} if success else {'items': 0}, **schema}
    return [begin, end, counts]


def calls_run(home, n_calls, run_id='2026-07-01T00-00-00Z-call', running=False, created_at='2026-07-01T00:00:00Z'):
    """A finished run whose call log holds about n_calls calls over every stage: one call in ten is
    retried once after a timeout, and the last twentieth are embeddings calls. With running, the
    log's cycle has not ended (and names no engine process): the run reads as running."""
    folder = _run_folder(home, run_id, created_at)
    stages = ['extract', 'entities', 'entities_dedupe', 'patterns', 'insights', 'actions']
    lines = [json.dumps({'event': 'cycle_start', 'ts': '2026-07-01T00:00:00Z', 'cycle_seq': 1, 'run_id': run_id,
                         'mode': 'tee', 'schema': 'llm-calls/v1'})]
    written = 0
    i = 0
    while written < n_calls:
        ts = f'2026-07-01T{(i // 3600) % 24:02d}:{(i // 60) % 60:02d}:{i % 60:02d}Z'
        stage = 'embeddings' if i >= n_calls * 19 // 20 else stages[i * len(stages) // n_calls]
        first = f'c{i:06d}'
        cached = i % 7 == 0
        if i % 10 == 3 and written + 2 <= n_calls:
            events = _call_events(i, first, stage, 1, None, False, False, ts)
            events += _call_events(i, first + '-r1', stage, 2, first, True, False, ts)
            written += 2
        else:
            events = _call_events(i, first, stage, 1, None, True, cached, ts)
            written += 1
        lines.extend(json.dumps(e, separators=(',', ':')) for e in events)
        i += 1
    if not running:
        lines.append(json.dumps({'event': 'cycle_end', 'ts': '2026-07-01T06:00:00Z', 'cycle_seq': 1,
                                 'schema': 'llm-calls/v1'}))
    _write(os.path.join(folder, 'llm-calls.jsonl'), '\n'.join(lines) + '\n')
    return run_id
