"""Stage outputs: documents, evidence spans in UTF-16 units, and provenance from actions to sentences."""

import json
import os
import unittest

from . import harness


def utf16_slice(text, offset, length):
    units = text.encode("utf-16-le")
    return units[offset * 2:(offset + length) * 2].decode("utf-16-le")


def read_facts(engine, run_name):
    folder = engine.file(run_name, "stages", "01-extraction", "facts")
    facts = {}
    for name in sorted(os.listdir(folder)):
        facts[name[:-len(".jsonl")]] = harness.read_lines(os.path.join(folder, name))
    return facts


class OutputsTest(unittest.TestCase):
    RUN = "outputs"

    @classmethod
    def setUpClass(cls):
        cls.engine = harness.Engine()
        cls.proc = cls.engine.run(cls.RUN)
        cls.facts = read_facts(cls.engine, cls.RUN)
        cls.docs_dir = cls.engine.file(cls.RUN, "stages", "00-ingestion", "documents")

    @classmethod
    def tearDownClass(cls):
        cls.engine.cleanup()

    def document(self, doc_id):
        with open(os.path.join(self.docs_dir, doc_id + ".md"), encoding="utf-8", newline="") as handle:
            return handle.read()

    def test_documents_keep_the_input_text(self):
        self.assertEqual(self.proc.returncode, 0)
        self.assertEqual(sorted(os.listdir(self.docs_dir)), ["monday.md", "notes.md", "tuesday.md"])
        for name, text in harness.FIXTURES.items():
            self.assertEqual(self.document(os.path.splitext(name)[0]), text)

    def test_every_evidence_span_cuts_its_sentence_out_of_the_document(self):
        spans = 0
        for topic, facts in self.facts.items():
            for fact in facts:
                self.assertEqual(fact["topics"], [topic])
                self.assertTrue(fact["evidence"])
                for span in fact["evidence"]:
                    text = self.document(span["file_path"])
                    self.assertGreater(span["file_length"], 0)
                    self.assertEqual(utf16_slice(text, span["file_offset"], span["file_length"]), span["text"])
                    self.assertEqual(span["text"], span["text"].strip())
                    spans += 1
        self.assertGreater(spans, 8)

    def test_spans_after_astral_characters_count_surrogate_pairs(self):
        # The sentence after the first emoji of notes.md starts later in UTF-16 units than in code points.
        texts = {span["text"]: span for facts in self.facts.values() for f in facts for span in f["evidence"]}
        span = texts["Crème brûlée with Ana 😋 was the best part of the trip."]
        text = self.document("notes")
        start = text.index("Crème brûlée")
        self.assertEqual(span["file_offset"], start)  # only BMP characters before it
        self.assertEqual(span["file_length"], len("Crème brûlée with Ana 😋 was the best part of the trip.") + 1)
        crlf = texts["Paid the rent late again; the budget is tight this month."]
        self.assertEqual(crlf["file_path"], "tuesday")

    def test_facts_name_people_and_dates(self):
        all_facts = [f for facts in self.facts.values() for f in facts]
        names = {m["name"] for f in all_facts for m in f["entities"]}
        self.assertTrue({"Zoé Martin", "Ana", "Lisbon"} <= names, names)
        self.assertFalse({"Slept", "Went", "Paid", "Meeting"} & names)
        monday = [f for f in all_facts if f["evidence"][0]["file_path"] == "monday"]
        self.assertTrue(all(f.get("occurred_at") == "2026-03-02" for f in monday))

    def test_provenance_runs_from_actions_down_to_facts(self):
        patterns = {}
        folder = self.engine.file(self.RUN, "stages", "03-patterns", "patterns")
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), encoding="utf-8") as handle:
                patterns[name[:-len(".json")]] = json.load(handle)
        self.assertEqual(set(patterns), set(self.facts))
        for topic, items in patterns.items():
            self.assertTrue(items)
            for pattern in items:
                for index, weight in pattern["source_facts"]:
                    self.assertLess(index, len(self.facts[topic]))
                    self.assertTrue(0 < weight <= 1)
        insights = self.engine.json(self.RUN, "stages", "04-insights", "phase_1_marker.json")
        self.assertTrue(insights["cross_domain"] and insights["critical"])
        for insight in insights["cross_domain"] + insights["critical"]:
            for topic, index, weight in insight["source_patterns"]:
                self.assertLess(index, len(patterns[topic]))
        actions = self.engine.json(self.RUN, "stages", "05-actions", "phase_1_marker.json")["actions"]
        self.assertTrue(actions)
        self.assertEqual([a["score"] for a in actions], sorted((a["score"] for a in actions), reverse=True))
        for action in actions:
            for kind, index, weight in action["source_insights"]:
                self.assertLess(index, len(insights[kind]))
            for key in ("recommendation", "review_date", "horizon", "constraint_fit", "confidence"):
                self.assertIn(key, action)

    def test_entities_marker_and_files(self):
        marker = self.engine.json(self.RUN, "stages", "02-entities", "phase_3_marker.json")
        ids = {e["canonical_id"] for e in marker["entities"]}
        self.assertIn("zoe-martin", ids)
        for entity in marker["entities"]:
            for topic, index in entity["evidence_fact_refs"]:
                self.assertLess(index, len(self.facts[topic]))
        for relation in marker["relations"]:
            self.assertIn(relation["from"], ids)
            self.assertTrue(relation["evidence_fact_refs"])
        folder = self.engine.file(self.RUN, "stages", "02-entities", "entities")
        states = {}
        for name in os.listdir(folder):
            first = harness.read_lines(os.path.join(folder, name))[0]
            states[name[:-len(".jsonl")]] = "canonical_name" in first
        self.assertTrue(states["zoe-martin"])
        self.assertIn(False, states.values())  # a name seen once is still consolidating
        self.assertEqual({k for k, v in states.items() if v}, ids)

    def test_same_inputs_give_the_same_results(self):
        other = "outputs-again"
        proc = self.engine.run(other)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(read_facts(self.engine, other), self.facts)
        for parts in (("03-patterns", "patterns", "work.json"), ("04-insights", "phase_1_marker.json"),
                      ("05-actions", "phase_1_marker.json"), ("02-entities", "phase_3_marker.json")):
            self.assertEqual(self.engine.json(other, "stages", *parts), self.engine.json(self.RUN, "stages", *parts))
        # The second run over the same inputs answers its first attempts from the cache.
        cached = [e for e in self.engine.events(other) if e["event"] == "end" and e["cached"]]
        self.assertTrue(cached)


class FolderInputTest(unittest.TestCase):
    def test_a_staged_folder_keeps_its_sub_folders(self):
        engine = harness.Engine({
            "journal/2025/jan.md": "Walked with Ines Duarte to the market. I felt calm all day.\n",
            "journal/top.txt": "Finished the budget review with Ines Duarte at the office today.\n",
            "journal/skip.pdf": "not text",
        })
        self.addCleanup(engine.cleanup)
        proc = engine.run("folder", paths=[os.path.join(engine.inputs, "journal")])
        self.assertEqual(proc.returncode, 0)
        docs = engine.file("folder", "stages", "00-ingestion", "documents")
        found = sorted(os.path.relpath(os.path.join(d, f), docs) for d, _, fs in os.walk(docs) for f in fs)
        self.assertEqual(found, ["2025/jan.md", "top.md"])
        paths = {s["file_path"] for facts in read_facts(engine, "folder").values() for f in facts
                 for s in f["evidence"]}
        self.assertEqual(paths, {"2025/jan", "top"})

    def test_a_run_without_inputs_still_completes(self):
        engine = harness.Engine({})
        self.addCleanup(engine.cleanup)
        proc = engine.run("empty", paths=[])
        self.assertEqual(proc.returncode, 0, harness.stderr_bytes(proc))
        self.assertTrue(os.path.exists(engine.file("empty", "stages", "06-embeddings", "phase_1_marker.json")))


if __name__ == "__main__":
    unittest.main()
