#!/usr/bin/env python3
"""Reference for the statistics reply: reads a call log with the json module (every line) and
writes a reply object with json.dumps, as compact as the driver's. Prints the seconds of each
part, excluding interpreter start-up and the loading of the reply object."""
import json
import sys
import time


def main(log_path, reply_path):
    with open(reply_path, "rb") as handle:
        reply = json.loads(handle.read())
    start = time.perf_counter()
    with open(log_path, "rb") as handle:
        text = handle.read().decode("utf-8")
    events = []
    for line in text.split("\n"):
        line = line.strip()
        if line:
            try:
                events.append(json.loads(line))
            except ValueError:
                pass
    parsed = time.perf_counter()
    out = json.dumps({"id": 1, "ok": reply}, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    written = time.perf_counter()
    print("%.9f %.9f %d %d" % (parsed - start, written - parsed, len(events), len(out)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
