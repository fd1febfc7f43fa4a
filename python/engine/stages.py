"""Heuristic pipeline content: documents, facts, entities, patterns, insights and actions.

Everything here is a pure function of the staged files, so a run over the same inputs always gives
the same results. The provenance chain holds throughout: an action cites insights, an insight cites
patterns, a pattern cites facts of its topic, and every fact carries an evidence span whose offset
and length, counted in UTF-16 code units, cut the cited sentence out of its document.
"""

import hashlib
import os
import re
import sqlite3
import struct
import unicodedata

from . import records

TEXT_EXTENSIONS = {".txt", ".md", ".markdown", ".text", ".mdown"}

# Topic keywords, matched against lower-cased words. The first topic with the most hits wins.
TOPIC_KEYWORDS = {
    "health": ["health", "doctor", "sleep", "slept", "run", "ran", "running", "gym", "tired", "exercise",
               "walk", "walked", "yoga", "headache", "diet", "ate", "eat", "medication", "therapy",
               "energy", "stress", "stressed", "anxious", "rest", "swim", "swam", "santé"],
    "work": ["work", "meeting", "project", "deadline", "manager", "boss", "colleague", "office",
             "client", "team", "job", "presentation", "email", "promotion", "career", "release",
             "review", "launch", "shipped", "travail"],
    "family": ["mother", "father", "mom", "dad", "sister", "brother", "daughter", "son", "family",
               "kids", "grandma", "grandpa", "parents", "aunt", "uncle", "cousin", "famille"],
    "relationships": ["friend", "friends", "partner", "date", "dinner", "love", "wife", "husband",
                      "girlfriend", "boyfriend", "argument", "together", "call", "called", "amie", "ami"],
    "finance": ["money", "budget", "rent", "paid", "pay", "salary", "savings", "bank", "invest",
                "expense", "bill", "bills", "spent", "loan", "tax", "taxes", "euros", "dollars"],
    "travel": ["trip", "flight", "travel", "train", "hotel", "vacation", "holiday", "airport",
               "visit", "visited", "journey", "voyage"],
    "education": ["course", "class", "study", "studied", "learn", "learning", "book", "read",
                  "reading", "exam", "lecture", "school", "university", "practice", "practised"],
    "housing": ["apartment", "house", "home", "kitchen", "landlord", "move", "moving", "garden",
                "repair", "flat", "neighbour", "neighbor"],
    "spirituality": ["meditate", "meditation", "meditated", "gratitude", "grateful", "pray",
                     "church", "journal", "journaling", "mindful", "purpose"],
}

TYPE_RULES = [
    ("goal", ["want", "plan", "planning", "will", "should", "hope", "goal", "intend", "going", "need"]),
    ("preference", ["like", "love", "prefer", "enjoy", "enjoyed", "hate", "dislike", "favourite", "favorite"]),
    ("feeling", ["felt", "feel", "feeling", "happy", "sad", "angry", "anxious", "grateful", "tired",
                 "proud", "worried", "calm", "excited"]),
    ("event", ["yesterday", "today", "tonight", "monday", "tuesday", "wednesday", "thursday", "friday",
               "saturday", "sunday", "met", "went", "visited", "called", "finished", "started"]),
]

NOT_NAMES = {
    "I", "The", "A", "An", "And", "But", "Or", "So", "Then", "We", "He", "She", "They", "It", "My",
    "Our", "This", "That", "These", "Those", "Today", "Yesterday", "Tomorrow", "Tonight", "Monday",
    "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday", "January", "February",
    "March", "April", "May", "June", "July", "August", "September", "October", "November",
    "December", "After", "Before", "When", "While", "Also", "Still", "Maybe", "Next", "Last",
    "Morning", "Evening", "Afternoon", "Night", "If", "In", "On", "At", "To", "For", "With", "From",
    "Of", "Not", "No", "Yes", "Ok", "OK", "Notes", "Note", "Journal", "Dear", "Some", "Most", "All",
    "His", "Her", "Their", "Your", "You", "Me", "Us", "Him", "Them", "Its", "Was", "Is", "Are",
}
PLACE_PREPOSITIONS = {"in", "to", "from", "at", "near", "visited", "à", "en"}
ORG_WORDS = {"inc", "corp", "ltd", "gmbh", "company", "labs", "bank", "university", "school",
             "hospital", "clinic", "studio", "café", "cafe", "group"}
FAMILY_WORDS = {"mother", "father", "mom", "dad", "sister", "brother", "daughter", "son", "aunt",
                "uncle", "cousin", "grandma", "grandpa", "wife", "husband"}
WORK_WORDS = {"colleague", "manager", "boss", "team", "client", "coworker", "meeting"}
FIRST_PERSON = {"i", "my", "me", "we", "our", "myself"}
FRIEND_WORDS = {"friend", "friends", "dinner", "coffee", "partner", "date"}

STOP_WORDS = {
    "the", "a", "an", "and", "or", "but", "to", "of", "in", "on", "at", "for", "with", "from", "was",
    "were", "is", "are", "be", "been", "i", "me", "my", "we", "our", "it", "its", "this", "that",
    "he", "she", "they", "them", "his", "her", "their", "so", "then", "not", "no", "very", "really",
    "just", "about", "after", "before", "again", "still", "had", "have", "has", "did", "do", "does",
    "as", "by", "up", "out", "into", "over", "too", "also", "some", "more", "most", "much", "all",
    "when", "while", "what", "which", "who", "how", "there", "here", "than", "because", "if",
    "will", "would", "could", "should", "can", "got", "get", "went", "one", "two", "day", "today",
    "yesterday", "de", "la", "le", "et", "les", "des", "un", "une",
}

DATE_RE = re.compile(r"\b(\d{4})-(\d{2})-(\d{2})\b")
WORD_RE = re.compile(r"[^\W\d_][\w'’-]*", re.UNICODE)
SENTENCE_RE = re.compile(r"[^.!?…]+(?:[.!?…]+|$)")
LINE_MARKER_RE = re.compile(r"^\s*(?:#{1,6}\s+|[-*+]\s+|>\s*|\d+[.)]\s+)")


def utf16_len(text):
    return len(text.encode("utf-16-le")) // 2


def slug(text):
    """A lower-case ASCII identifier for file names: accents dropped, other runs become "-"."""
    folded = unicodedata.normalize("NFKD", text).encode("ascii", "ignore").decode("ascii").lower()
    value = re.sub(r"[^a-z0-9]+", "-", folded).strip("-")
    return value


def name_bytes(text):
    """The bytes a text stands for. A document is named after its file, whose name need not be
    UTF-8: such a name reaches Python with each stray byte as a lone surrogate (surrogateescape),
    which stands for that byte here. Other text encodes as UTF-8, as always."""
    return text.encode("utf-8", "surrogateescape")


def _joined_bytes(parts):
    return name_bytes("\x1f".join(str(p) for p in parts))


def stable_fraction(*parts):
    """A deterministic number in [0, 1) from the given texts."""
    digest = hashlib.sha256(_joined_bytes(parts)).digest()
    return int.from_bytes(digest[:8], "big") / 2.0 ** 64


def short_hash(*parts, length=12):
    return hashlib.sha256(_joined_bytes(parts)).hexdigest()[:length]


# --- ingestion ---------------------------------------------------------------------------------

def collect_inputs(paths):
    """(source path, document id) for every text file of the staged paths, in a stable order.

    A staged file becomes a top-level document named after its stem; the files of a staged folder
    keep their sub-folders. Duplicate ids get a numeric suffix.
    """
    found = []
    for raw in paths:
        if os.path.isfile(raw):
            if _is_text_file(raw):
                found.append((raw, _stem(os.path.basename(raw))))
        elif os.path.isdir(raw):
            for folder, dirs, files in os.walk(raw):
                dirs[:] = sorted(d for d in dirs if not d.startswith("."))
                for name in sorted(files):
                    full = os.path.join(folder, name)
                    if name.startswith(".") or not _is_text_file(full):
                        continue
                    rel = os.path.relpath(full, raw).replace(os.sep, "/")
                    found.append((full, _stem(rel)))
    used = set()
    result = []
    for source, doc_id in found:
        parts = [p for p in doc_id.split("/") if records.is_plain_component(p)]
        base = "/".join(parts) or "document"
        candidate, n = base, 1
        while candidate in used:
            n += 1
            candidate = "%s-%d" % (base, n)
        used.add(candidate)
        result.append((source, candidate))
    return result


def _stem(name):
    head, ext = os.path.splitext(name)
    return head if ext else name


def _is_text_file(path):
    return os.path.splitext(path)[1].lower() in TEXT_EXTENSIONS


class Document:
    def __init__(self, doc_id, source, text):
        self.doc_id = doc_id
        self.source = source
        self.text = text

    @property
    def rel_path(self):
        return self.doc_id + ".md"


def load_documents(paths):
    docs = []
    for source, doc_id in collect_inputs(paths):
        try:
            with open(source, "rb") as handle:
                text = handle.read().decode("utf-8", errors="replace")
        except OSError:
            continue
        if text.startswith("\ufeff"):
            text = text[1:]
        docs.append(Document(doc_id, source, text))
    return docs


# --- extraction ---------------------------------------------------------------------------------

class Sentence:
    def __init__(self, doc, start, end, heading_date):
        self.doc = doc
        self.text = doc.text[start:end]
        self.start = start
        self.heading_date = heading_date

    @property
    def offset16(self):
        return utf16_len(self.doc.text[:self.start])

    @property
    def length16(self):
        return utf16_len(self.text)


def split_sentences(doc):
    """Sentences of a document with their character positions; headings carry dates forward."""
    result = []
    position = 0
    current_date = None
    for line in doc.text.split("\n"):
        line_start = position
        position += len(line) + 1
        found = DATE_RE.search(line)
        if found:
            current_date = found.group(0)
        if line.lstrip().startswith("#"):
            continue
        marker = LINE_MARKER_RE.match(line)
        body_start = marker.end() if marker else 0
        body = line[body_start:]
        for match in SENTENCE_RE.finditer(body):
            raw = match.group(0)
            stripped = raw.strip()
            if len(WORD_RE.findall(stripped)) < 3:
                continue
            lead = len(raw) - len(raw.lstrip())
            start = line_start + body_start + match.start() + lead
            result.append(Sentence(doc, start, start + len(stripped), current_date))
    return result


def words_of(text):
    return [w.strip("'’-").lower() for w in WORD_RE.findall(text)]


def topic_of(words):
    best, best_hits = "other", 0
    for topic, keys in TOPIC_KEYWORDS.items():
        hits = sum(1 for w in words if w in keys)
        if hits > best_hits:
            best, best_hits = topic, hits
    return best


def type_of(words):
    for name, keys in TYPE_RULES:
        if any(w in keys for w in words):
            return name
    return "fact"


def names_in(sentence_text, known=None):
    """Capitalised names in a sentence with a guessed entity type, in order of appearance.

    A capitalised word that opens the sentence counts only when it starts a name of several
    words or is among the `known` names (names seen inside sentences elsewhere).
    """
    tokens = list(re.finditer(r"[^\W\d_][\w'’-]*", sentence_text))
    names = []
    i = 0
    while i < len(tokens):
        word = tokens[i].group(0)
        if word[0].isupper() and word not in NOT_NAMES and not word.isupper():
            j = i + 1
            parts = [word]
            while j < len(tokens) and tokens[j].group(0)[0].isupper() and tokens[j].group(0) not in NOT_NAMES \
                    and sentence_text[tokens[j - 1].end():tokens[j].start()] == " ":
                parts.append(tokens[j].group(0))
                j += 1
            if parts[-1].endswith(("'s", "’s")):
                parts[-1] = parts[-1][:-2]
            name = " ".join(parts)
            prev = tokens[i - 1].group(0).lower() if i > 0 else ""
            lowered = {p.lower() for p in parts}
            if lowered & ORG_WORDS:
                kind = "organization"
            elif prev in PLACE_PREPOSITIONS:
                kind = "place"
            else:
                kind = "person"
            if i > 0 or len(parts) > 1 or (known is not None and name in known):
                names.append((name, kind))
            i = j
        else:
            i += 1
    return names


def known_names(docs):
    """Names that appear inside a sentence somewhere, so they count at a sentence's start too."""
    known = set()
    for doc in docs:
        for sentence in split_sentences(doc):
            known.update(name for name, _ in names_in(sentence.text))
    return known


def fact_from_sentence(sentence, call_id, known=None):
    words = words_of(sentence.text)
    topic = topic_of(words)
    kind = type_of(words)
    tags = sorted({w for w in words if any(w in keys for keys in TOPIC_KEYWORDS.values())})
    date = DATE_RE.search(sentence.text)
    occurred = date.group(0) if date else sentence.heading_date
    summary = sentence.text if len(sentence.text) <= 240 else sentence.text[:237].rstrip() + "…"
    confidence = round(0.6 + 0.35 * stable_fraction(sentence.doc.doc_id, sentence.start), 2)
    entities = []
    for name, etype in names_in(sentence.text, known):
        role = "subject" if name == "Me" else _role_for(words)
        entities.append({"entity": {"name": name, "entity_type": etype}, "name": name, "type": etype,
                         "role": role})
    fact = {
        "type": kind,
        "summary": summary,
        "confidence": confidence,
    }
    if occurred:
        fact["occurred_at"] = occurred
    fact["topics"] = [topic]
    fact["tags"] = tags
    fact["entities"] = entities
    fact["evidence"] = [{
        "text": sentence.text,
        "approximate": False,
        "file_path": sentence.doc.doc_id,
        "file_offset": sentence.offset16,
        "file_length": sentence.length16,
    }]
    fact["source_call_id"] = call_id
    return topic, fact


def _role_for(words):
    present = set(words)
    if present & FAMILY_WORDS:
        return "family"
    if present & WORK_WORDS:
        return "colleague"
    if present & FRIEND_WORDS:
        return "friend"
    return "mentioned"


def extract_document(doc, call_id, known=None):
    """[(topic, fact)] for one document, in sentence order."""
    return [fact_from_sentence(s, call_id, known) for s in split_sentences(doc)]


class FactBook:
    """Facts per topic, in the order the documents and their sentences give them."""

    def __init__(self):
        self.by_topic = {}

    def add(self, topic, fact):
        self.by_topic.setdefault(topic, []).append(fact)
        return len(self.by_topic[topic]) - 1

    def topics(self):
        return sorted(self.by_topic)

    def count(self):
        return sum(len(v) for v in self.by_topic.values())


# --- entities -----------------------------------------------------------------------------------

def entity_id_for(name):
    """The file name stem of an entity: its slug, or a hash for names without ASCII letters."""
    return slug(name) or "entity-" + short_hash(name, length=8)


def collect_entities(book):
    """Entity id -> {"name", "entity_type", "mentions": [...], "refs": [[topic, index]]}."""
    entities = {}
    for topic in book.topics():
        for index, fact in enumerate(book.by_topic[topic]):
            for mention in fact.get("entities", []):
                entity_id = entity_id_for(mention["name"])
                entry = entities.setdefault(entity_id, {
                    "name": mention["name"], "entity_type": mention["type"],
                    "mentions": [], "refs": [], "aliases": []})
                if mention["name"] != entry["name"] and mention["name"] not in entry["aliases"]:
                    entry["aliases"].append(mention["name"])
                entry["mentions"].append({
                    "name": mention["name"],
                    "entity_type": mention["type"],
                    "topic": topic,
                    "topics": list(fact.get("topics", [topic])),
                    "fact_summary": fact["summary"],
                    "role": mention["role"],
                    "occurred_at": fact.get("occurred_at"),
                    "confidence": fact["confidence"],
                    "evidence": fact["evidence"],
                })
                ref = [topic, index]
                if ref not in entry["refs"]:
                    entry["refs"].append(ref)
    return entities


def consolidated_record(entity_id, entry):
    topics = []
    for mention in entry["mentions"]:
        for t in mention["topics"]:
            if t not in topics:
                topics.append(t)
    roles = [m["role"] for m in entry["mentions"]]
    role = max(sorted(set(roles)), key=roles.count)
    return {
        "canonical_id": entity_id,
        "canonical_name": entry["name"],
        "entity_type": entry["entity_type"],
        "role": role,
        "description": "%s appears in %d notes, mostly about %s." % (
            entry["name"], len(entry["mentions"]), ", ".join(topics[:3]) or "daily life"),
        "aliases": entry["aliases"],
        "mention_count": len(entry["mentions"]),
        "topics": topics,
        "evidence_fact_refs": entry["refs"],
    }


def is_consolidated(entry):
    """Entities seen only once stay "consolidating": there is nothing to merge them with yet."""
    return len(entry["mentions"]) >= 2


def subject_resolution(subject_name):
    configured = isinstance(subject_name, str) and bool(subject_name.strip())
    name = subject_name.strip() if configured else "Me"
    return {"display": name, "canonical_id": slug(name) or "me", "canonical_name": name,
            "source": "config" if configured else "default"}


def relations_for(book, entities, subject):
    """Relations between entities named in the same fact, and between the subject and people."""
    consolidated = {eid for eid, e in entities.items() if is_consolidated(e)}
    found = {}
    for topic in book.topics():
        for index, fact in enumerate(book.by_topic[topic]):
            ids = []
            for mention in fact.get("entities", []):
                eid = entity_id_for(mention["name"])
                if eid in consolidated and eid not in ids:
                    ids.append(eid)
            words = set(words_of(fact["summary"]))
            for eid in ids:
                if eid == subject["canonical_id"]:
                    continue
                if entities[eid]["entity_type"] == "person" and words & FIRST_PERSON:
                    role = _role_for(list(words))
                    relation = {"family": "family member", "colleague": "colleague",
                                "friend": "friend"}.get(role, "acquaintance")
                    key = (eid, subject["canonical_id"], relation)
                    found.setdefault(key, []).append([topic, index])
            for a in range(len(ids)):
                for b in range(a + 1, len(ids)):
                    key = (ids[a], ids[b], "mentioned with")
                    found.setdefault(key, []).append([topic, index])
    relations = []
    for (src, dst, relation), refs in sorted(found.items()):
        relations.append({
            "from": src, "to": dst, "from_id": src, "to_id": dst, "relation": relation,
            "confidence": round(min(0.95, 0.55 + 0.1 * len(refs)), 2),
            "evidence_fact_refs": refs,
        })
    return relations


def subject_record(book, subject):
    """The author of the notes, cited by every fact written in the first person."""
    refs, topics = [], []
    for topic in book.topics():
        for index, fact in enumerate(book.by_topic[topic]):
            if FIRST_PERSON & set(words_of(fact["summary"])):
                refs.append([topic, index])
                if topic not in topics:
                    topics.append(topic)
    return {
        "canonical_id": subject["canonical_id"],
        "canonical_name": subject["canonical_name"],
        "entity_type": "person",
        "role": "subject",
        "description": "The author of these notes.",
        "aliases": ["I", "me"],
        "mention_count": len(refs),
        "topics": topics,
        "evidence_fact_refs": refs,
    }


def entities_marker(entities, relations, subject, subject_entity):
    listed = [consolidated_record(eid, e) for eid, e in sorted(entities.items())
              if is_consolidated(e) and eid != subject["canonical_id"]]
    listed.insert(0, subject_entity)
    return {
        "phase": 3,
        "subject": subject,
        "entities": listed,
        "relations": relations,
        "pending_consolidation": sorted(eid for eid, e in entities.items() if not is_consolidated(e)),
    }


# --- patterns, insights, actions ----------------------------------------------------------------

def keywords_of(fact):
    return [w for w in words_of(fact["summary"]) if w not in STOP_WORDS and len(w) > 3]


def patterns_for_topic(topic, facts):
    """Up to three patterns citing facts of the topic by their index in its list."""
    counts = {}
    for index, fact in enumerate(facts):
        for word in sorted(set(keywords_of(fact))):
            counts.setdefault(word, []).append(index)
    recurring = sorted(((len(ix), w) for w, ix in counts.items() if len(ix) >= 2), key=lambda p: (-p[0], p[1]))
    patterns = []
    for n, word in recurring[:2]:
        indexes = counts[word]
        patterns.append({
            "kind": "recurring theme",
            "name": "Recurring %s" % word,
            "domain": topic,
            "description": "\"%s\" comes up in %d %s notes." % (word, n, topic),
            "count": n,
            "source_facts": [[i, round(0.5 + 0.5 * stable_fraction(topic, word, i), 2)] for i in indexes],
            "hallucinated_ref_count": 0,
        })
    by_type = {}
    for index, fact in enumerate(facts):
        by_type.setdefault(fact["type"], []).append(index)
    kind, indexes = max(sorted(by_type.items()), key=lambda p: len(p[1]))
    patterns.append({
        "kind": "tendency",
        "name": "%s %s notes" % (topic.capitalize(), kind),
        "domain": topic,
        "description": "Most %s notes are of the kind \"%s\" (%d of %d)." % (topic, kind, len(indexes), len(facts)),
        "count": len(indexes),
        "source_facts": [[i, round(0.4 + 0.6 * stable_fraction(topic, kind, i), 2)] for i in indexes[:12]],
        "hallucinated_ref_count": 0,
    })
    return patterns[:3]


def insights_for(patterns_by_topic, book):
    """Cross-domain insights join two topics with a shared keyword; critical ones cover big topics."""
    topics = [t for t in sorted(patterns_by_topic) if patterns_by_topic[t]]
    words_by_topic = {t: {w for f in book.by_topic[t] for w in keywords_of(f)} for t in topics}
    cross = []
    for a in range(len(topics)):
        for b in range(a + 1, len(topics)):
            ta, tb = topics[a], topics[b]
            shared = sorted(words_by_topic[ta] & words_by_topic[tb])
            if not shared and len(cross) >= 1:
                continue
            bridge = shared[0] if shared else "routine"
            cross.append({
                "name": "%s and %s meet in \"%s\"" % (ta.capitalize(), tb, bridge),
                "domains": [ta, tb],
                "description": "Notes about %s and %s both turn on %s." % (ta, tb, bridge),
                "mechanism": "What happens in %s carries over into %s." % (ta, tb),
                "implication": "A change in one domain is likely to show in the other.",
                "proposed_actions": ["Track %s alongside %s for two weeks." % (bridge, tb)],
                "source_patterns": [[ta, 0, round(0.6 + 0.4 * stable_fraction(ta, tb), 2)],
                                    [tb, 0, round(0.5 + 0.4 * stable_fraction(tb, ta), 2)]],
                "hallucinated_ref_count": 0,
            })
            if len(cross) >= 3:
                break
        if len(cross) >= 3:
            break
    ranked = sorted(topics, key=lambda t: (-len(book.by_topic[t]), t))
    critical = []
    for topic in ranked[:2]:
        pats = patterns_by_topic[topic]
        critical.append({
            "name": "%s takes up the most attention" % topic.capitalize(),
            "domains": [topic],
            "description": "%d notes concern %s; it shapes the rest of the week." % (len(book.by_topic[topic]), topic),
            "mechanism": "Repeated themes in %s crowd out other areas." % topic,
            "implication": "Small changes in %s will have the widest effect." % topic,
            "proposed_actions": ["Pick one %s habit to keep and one to drop." % topic],
            "source_patterns": [[topic, i, round(0.55 + 0.4 * stable_fraction(topic, i), 2)] for i in range(len(pats))],
            "hallucinated_ref_count": 0,
        })
    return {"cross_domain": cross, "critical": critical}


SUB_SCORES = ["regret_reduction", "leverage", "consequence", "generativity", "decisiveness",
              "time_to_feedback", "constraint_fit"]


def actions_for(insights, latest_date):
    actions = []
    numbered = [("cross_domain", i, x) for i, x in enumerate(insights["cross_domain"])] + \
               [("critical", i, x) for i, x in enumerate(insights["critical"])]
    review = records.iso_date_plus_days(latest_date, 14) if latest_date else None
    for number, (kind, index, insight) in enumerate(numbered[:5], start=1):
        scores = {name: round(0.3 + 0.7 * stable_fraction(insight["name"], name), 2) for name in SUB_SCORES}
        score = round(sum(scores.values()) / len(scores), 3)
        horizon = ["this week", "this month", "this quarter"][int(stable_fraction(insight["name"]) * 3)]
        domain = insight["domains"][0]
        action = {
            "recommendation": insight["proposed_actions"][0] if insight["proposed_actions"] else insight["name"],
            "horizon": horizon,
            "score": score,
            "confidence": round(0.5 + 0.45 * stable_fraction("confidence", insight["name"]), 2),
            "review_date": review or "in two weeks",
            "objective": "Act on insight [%d]: %s." % (number, insight["name"]),
            "why": "%s [%d]" % (insight["implication"], number),
            "immediate_action": "Write down today's %s note in one sentence." % domain,
            "habit": "Each evening, note one thing about %s." % domain,
            "success_metric": "Five %s notes in the next two weeks." % domain,
            "kind": "experiment" if kind == "cross_domain" else "habit",
        }
        action.update(scores)
        action["source_insights"] = [[kind, index, round(0.6 + 0.4 * stable_fraction(kind, index), 2)]]
        action["hallucinated_ref_count"] = 0
        actions.append(action)
    actions.sort(key=lambda a: -a["score"])
    return {"actions": actions}


# --- embeddings ---------------------------------------------------------------------------------

def write_vectors(path, book, dim=16):
    """A small SQLite store with one hashed vector per fact; rebuilt from scratch each time.

    When any step fails (a full disk, most often) the temporary store is removed and the error
    raised.
    """
    tmp = "%s.%d.tmp" % (path, os.getpid())
    if os.path.exists(tmp):
        os.remove(tmp)
    try:
        conn = sqlite3.connect(tmp)
        try:
            conn.execute("CREATE TABLE vectors (fact_ref TEXT PRIMARY KEY, topic TEXT, text TEXT, "
                         "file_path TEXT, file_offset INTEGER, file_length INTEGER, dim INTEGER, vector BLOB)")
            # The document's name goes in as its bytes (see name_bytes), stored as text: a reader
            # decodes it with surrogateescape.
            count = 0
            for topic in book.topics():
                for index, fact in enumerate(book.by_topic[topic]):
                    vector = [stable_fraction(fact["summary"], k) * 2 - 1 for k in range(dim)]
                    span = fact["evidence"][0]
                    conn.execute("INSERT INTO vectors VALUES (?, ?, ?, CAST(? AS TEXT), ?, ?, ?, ?)",
                                 ("%s/%d" % (topic, index), topic, fact["summary"], name_bytes(span["file_path"]),
                                  span["file_offset"], span["file_length"], dim,
                                  struct.pack("<%df" % dim, *vector)))
                    count += 1
            conn.commit()
        finally:
            conn.close()
        os.replace(tmp, path)
    except BaseException:
        for left in (tmp, tmp + "-journal"):
            try:
                os.unlink(left)
            except OSError:
                pass
        raise
    return count
