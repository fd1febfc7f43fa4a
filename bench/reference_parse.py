#!/usr/bin/env python3
"""Reference for the statistics benchmark: parses a JSON-lines file line by line with the json
module and nothing else. Prints the seconds spent, excluding interpreter start-up."""
import json
import sys
import time


def main(path):
    start = time.perf_counter()
    with open(path, "rb") as handle:
        text = handle.read().decode("utf-8")
    parsed = 0
    for line in text.split("\n"):
        line = line.strip()
        if not line:
            continue
        try:
            json.loads(line)
            parsed += 1
        except ValueError:
            pass
    elapsed = time.perf_counter() - start
    print("%.9f %d" % (elapsed, parsed))


if __name__ == "__main__":
    main(sys.argv[1])
