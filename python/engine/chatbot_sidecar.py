"""Stand-in chat sidecar: `python3 -m engine.chatbot_sidecar`.

Reads one JSON line per message on stdin and prints one JSON line per event on stdout; ends when
stdin closes or on SIGTERM.

Input lines:
    {"kind": "turn", "query": ..., "history": [...], "turn_id": N}
    {"kind": "run_available", "run_id": ..., "store_path": ..., "selection": "default"}
Output events (answer events carry the turn's "turn_id"):
    chatbot_bound {run, source}, chatbot_thinking, chatbot_retrieving {query},
    chatbot_chunk {delta}, chatbot_done {resources, run, refused}, chatbot_error {message}

Binding from the environment: QUILLMERE_CHATBOT_STORE_PATH, QUILLMERE_CHATBOT_RUN_ID,
QUILLMERE_CHATBOT_BIND_SOURCE; the conversation folder QUILLMERE_CHATBOT_CONVO_DIR.

The answer is deterministic: the facts of the bound run's vector store whose words overlap the
question most, each cited with a numbered reference to the input sentence it came from.

Test switches (QUILLMERE_STANDIN_CHAT_*):
    CRASH_ON_TURN=N     exit with status 3 in the middle of the N-th turn (1 = the first)
    CRASH_IDLE_MS=MS    exit with status 3 after MS milliseconds without a turn to answer
    IGNORE_SIGTERM=1    ignore SIGTERM
    CLOSE_STDIN=1       close stdin at start (before it says it is bound) and keep running without
                        reading
    STOP_READING=1      never read stdin (it fills up) and keep running
    START_DELAY_MS=MS   start reading stdin only after MS milliseconds (a model that loads slowly)
    GARBAGE=1           print lines that are not JSON between events
    STEP_MS=MS          pause between streamed pieces
    ANSWER_TOKENS=N     pad the answer to N streamed tokens, one per chunk event
    ENV_FILE=PATH       write the binding and key variables seen at start to PATH as JSON
    STDERR_PAD=N        at start, write N bytes of "x" to standard error, then STDERR_TAIL (if set)
    STDERR_TAIL=TEXT    and a line feed; without STDERR_TAIL no line feed follows the padding
    ONCE=PATH           the switches above apply only to the first sidecar that finds PATH missing
                        (it creates PATH); later ones behave normally
"""

import json
import os
import re
import select
import signal
import sqlite3
import sys
import time
import urllib.parse

from . import progress
from . import records

ENV_KEYS = ["QUILLMERE_LOGS_ROOT", "QUILLMERE_CHATS_ROOT", "QUILLMERE_VAULT_ROOT", "QUILLMERE_AGENT",
            "QUILLMERE_SESSION_DIR", "QUILLMERE_DEV_WIRE_CAPTURE", "QUILLMERE_CHATBOT_CONVO_DIR",
            "QUILLMERE_CHATBOT_STORE_PATH", "QUILLMERE_CHATBOT_RUN_ID", "QUILLMERE_CHATBOT_BIND_SOURCE",
            "TINFOIL_API_KEY", "QUILLMERE_BUILTIN_TINFOIL_KEY"]
WORD_RE = re.compile(r"[^\W_]+", re.UNICODE)
STOP_WORDS = frozenset("a an and are about did do does for from had has have how i in is it me my of on or "
                       "the to was what when where which who why with you your".split())
MAX_HITS = 3


def _int_env(env, name):
    try:
        return int(env.get(name, ""))
    except ValueError:
        return 0


class Scenario:
    def __init__(self, env):
        once = env.get("QUILLMERE_STANDIN_CHAT_ONCE", "")
        if once:
            try:
                os.close(os.open(once, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
            except FileExistsError:
                env = {k: v for k, v in env.items() if not k.startswith("QUILLMERE_STANDIN_CHAT_")
                       or k == "QUILLMERE_STANDIN_CHAT_ENV_FILE"}
        self.crash_on_turn = _int_env(env, "QUILLMERE_STANDIN_CHAT_CRASH_ON_TURN")
        self.crash_idle_ms = _int_env(env, "QUILLMERE_STANDIN_CHAT_CRASH_IDLE_MS")
        self.ignore_sigterm = env.get("QUILLMERE_STANDIN_CHAT_IGNORE_SIGTERM") == "1"
        self.close_stdin = env.get("QUILLMERE_STANDIN_CHAT_CLOSE_STDIN") == "1"
        self.stop_reading = env.get("QUILLMERE_STANDIN_CHAT_STOP_READING") == "1"
        self.start_delay_ms = _int_env(env, "QUILLMERE_STANDIN_CHAT_START_DELAY_MS")
        self.garbage = env.get("QUILLMERE_STANDIN_CHAT_GARBAGE") == "1"
        self.step_ms = _int_env(env, "QUILLMERE_STANDIN_CHAT_STEP_MS")
        self.answer_tokens = _int_env(env, "QUILLMERE_STANDIN_CHAT_ANSWER_TOKENS")
        self.env_file = env.get("QUILLMERE_STANDIN_CHAT_ENV_FILE", "")
        self.stderr_pad = _int_env(env, "QUILLMERE_STANDIN_CHAT_STDERR_PAD")
        self.stderr_tail = env.get("QUILLMERE_STANDIN_CHAT_STDERR_TAIL")


def words(text):
    return {w.lower() for w in WORD_RE.findall(text) if w.lower() not in STOP_WORDS}


class Binding:
    def __init__(self, run_id, store_path, source):
        self.run_id = run_id or None
        self.store_path = store_path or None
        self.source = source or "default"

    def search(self, query):
        """The store's facts ranked by the words they share with the query (ties by store order)."""
        if not self.store_path or not os.path.isfile(self.store_path):
            return []
        wanted = words(query)
        if not wanted:
            return []
        try:
            # The path as the bytes it names (a home folder's path need not be UTF-8), each one a
            # URI may not hold literally percent-encoded.
            uri = "file:%s?mode=ro" % urllib.parse.quote(os.fsencode(self.store_path))
            conn = sqlite3.connect(uri, uri=True)
            # A document named in bytes that are not UTF-8 is stored with those bytes.
            conn.text_factory = lambda raw: raw.decode("utf-8", "surrogateescape")
            try:
                rows = conn.execute("SELECT fact_ref, topic, text, file_path, file_offset, file_length "
                                    "FROM vectors ORDER BY rowid").fetchall()
            finally:
                conn.close()
        except sqlite3.Error:
            return []
        scored = []
        for order, row in enumerate(rows):
            score = len(wanted & words(row[2]))
            if score:
                scored.append((-score, order, row))
        scored.sort()
        return [row for _, _, row in scored[:MAX_HITS]]


class Sidecar:
    def __init__(self, env, out):
        self.env = env
        self.out = out
        self.scenario = Scenario(env)
        self.binding = Binding(env.get("QUILLMERE_CHATBOT_RUN_ID"), env.get("QUILLMERE_CHATBOT_STORE_PATH"),
                               env.get("QUILLMERE_CHATBOT_BIND_SOURCE"))
        self.turns = 0

    def emit(self, payload):
        self.out.write(records.json_text(payload) + "\n")
        if self.scenario.garbage:
            self.out.write("stand-in chatter, not JSON {\n")
        self.out.flush()

    def pause(self):
        if self.scenario.step_ms > 0:
            time.sleep(self.scenario.step_ms / 1000.0)

    def start(self):
        if self.scenario.env_file:
            seen = {k: self.env[k] for k in ENV_KEYS if k in self.env}
            with open(self.scenario.env_file, "w", encoding="utf-8") as handle:
                json.dump(seen, handle)
        sys.stderr.write("chatbot stand-in ready (run %s)\n" % (self.binding.run_id or "none"))
        sys.stderr.flush()
        if self.scenario.stderr_pad > 0:
            progress.write_padded(sys.stderr.buffer, self.scenario.stderr_pad, self.scenario.stderr_tail)
        if self.binding.run_id:
            self.emit({"event": "chatbot_bound", "run": self.binding.run_id, "source": self.binding.source})

    def handle(self, message):
        if not isinstance(message, dict):
            return
        kind = message.get("kind")
        if kind == "run_available":
            # A newly finished run becomes the default binding unless the user picked one.
            if self.binding.source != "user" and isinstance(message.get("run_id"), str):
                self.binding = Binding(message["run_id"], message.get("store_path"), "default")
                self.emit({"event": "chatbot_bound", "run": self.binding.run_id, "source": "default"})
        elif kind == "turn":
            self.answer(message)

    def answer(self, message):
        self.turns += 1
        turn_id = message.get("turn_id")
        query = message.get("query") if isinstance(message.get("query"), str) else ""
        tag = {"turn_id": turn_id}
        self.emit(dict({"event": "chatbot_thinking"}, **tag))
        self.pause()
        if self.scenario.crash_on_turn and self.turns == self.scenario.crash_on_turn:
            os._exit(3)
        self.emit(dict({"event": "chatbot_retrieving", "query": query}, **tag))
        self.pause()
        hits = self.binding.search(query)
        text, resources = compose(hits)
        pieces = split_for_streaming(text)
        if self.scenario.answer_tokens > len(pieces):
            pieces += [" more"] * (self.scenario.answer_tokens - len(pieces))
        for piece in pieces:
            self.emit(dict({"event": "chatbot_chunk", "delta": piece}, **tag))
            self.pause()
        self.emit(dict({"event": "chatbot_done", "resources": resources, "run": self.binding.run_id,
                        "refused": False}, **tag))


def compose(hits):
    """The answer text with references [n] and its resources: one cited input chunk per fact,
    then the top fact itself, listed but not cited."""
    if not hits:
        return "I could not find anything about that in your data.", []
    sentences = []
    resources = []
    for n, (fact_ref, topic, text, file_path, offset, length) in enumerate(hits, start=1):
        sentences.append("%s [%d]." % (text.rstrip("."), n))
        resources.append({"index": n, "kind": "chunk", "record_id": "%s@%d" % (file_path, offset),
                          "label": text, "chunk_len": length})
    top_topic, _, top_index = hits[0][0].rpartition("/")
    resources.append({"index": len(hits) + 1, "kind": "fact", "record_id": "%s:%s" % (top_topic, top_index)})
    return "From your data: " + " ".join(sentences), resources


def split_for_streaming(text):
    """Word-sized pieces (each keeps its leading blank), so the answer arrives in several events."""
    return re.findall(r"\s*\S+", text)


def _stdin_lines(scenario):
    """Lines of stdin as they arrive; with CRASH_IDLE_MS, the process ends when none comes in time."""
    fd = sys.stdin.fileno()
    buffer = b""
    while True:
        if scenario.crash_idle_ms > 0:
            ready, _, _ = select.select([fd], [], [], scenario.crash_idle_ms / 1000.0)
            if not ready:
                os._exit(3)
        chunk = os.read(fd, 65536)
        if not chunk:
            if buffer:
                yield buffer
            return
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            yield line


def main():
    env = dict(os.environ)
    sidecar = Sidecar(env, sys.stdout)
    scenario = sidecar.scenario
    if scenario.ignore_sigterm:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    # Closed before "chatbot_bound", which a test then takes for "stdin is closed".
    if scenario.close_stdin:
        os.close(sys.stdin.fileno())
    sidecar.start()
    if scenario.close_stdin or scenario.stop_reading:
        parent = os.getppid()
        while os.getppid() == parent:  # nothing to read from: end with the application
            time.sleep(0.2)
        return 0
    if scenario.start_delay_ms > 0:
        time.sleep(scenario.start_delay_ms / 1000.0)
    for raw in _stdin_lines(scenario):
        line = raw.decode("utf-8", errors="replace").strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        sidecar.handle(message)
    return 0


if __name__ == "__main__":
    sys.exit(main())
