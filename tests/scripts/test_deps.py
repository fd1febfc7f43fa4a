"""The Node.js check of scripts/deps and the page's locked tool versions agree, and both admit
Debian 12's own Node.js."""
import json
import os
import re
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DEBIAN_12_NODE = "18.20.4"


def _parse(v):
    parts = [int(p) for p in v.split(".") if p != ""]
    return tuple(parts + [0] * (3 - len(parts)))


def satisfies(version, rng):
    """npm range check for the forms the lock file uses: a || b, space-separated comparators,
    ^X[.Y[.Z]], >=X, >X, <X, <=X and plain X."""
    v = _parse(version)
    for alt in rng.split("||"):
        comparators = re.findall(r"(\^|>=|<=|>|<|=)?\s*([0-9][0-9.]*)", alt)
        ok = bool(comparators)
        for op, bound in comparators:
            b = _parse(bound)
            if op == "^":
                nonzero = next((i for i, x in enumerate(b) if x != 0), 2)
                upper = list(b[: nonzero + 1])
                upper[-1] += 1
                upper = tuple(upper + [0] * (3 - len(upper)))
                ok = ok and b <= v < upper
            elif op == ">=":
                ok = ok and v >= b
            elif op == ">":
                ok = ok and v > b
            elif op == "<=":
                ok = ok and v <= b
            elif op == "<":
                ok = ok and v < b
            else:
                ok = ok and v == b
        if ok:
            return True
    return False


class NodeRangeTest(unittest.TestCase):
    def setUp(self):
        self.pkg = json.loads((ROOT / "ui/package.json").read_text())
        self.lock = json.loads((ROOT / "ui/package-lock.json").read_text())

    def test_every_locked_tool_runs_on_debian_12_node(self):
        self.assertTrue(satisfies(DEBIAN_12_NODE, self.pkg["engines"]["node"]))
        for name, entry in self.lock["packages"].items():
            rng = entry.get("engines", {}).get("node")
            if rng:
                with self.subTest(package=name, engines=rng):
                    self.assertTrue(satisfies(DEBIAN_12_NODE, rng))

    def test_declared_range_is_what_the_tools_need(self):
        # The declared range admits no version that a locked package refuses.
        declared = self.pkg["engines"]["node"]
        ranges = [e["engines"]["node"] for k, e in self.lock["packages"].items()
                  if k and e.get("engines", {}).get("node")]
        for major in range(16, 27):
            for v in (f"{major}.0.0", f"{major}.99.0"):
                if satisfies(v, declared):
                    with self.subTest(version=v):
                        self.assertEqual([r for r in ranges if not satisfies(v, r)], [])

    def test_deps_checks_the_declared_range(self):
        declared = self.pkg["engines"]["node"]
        with tempfile.TemporaryDirectory() as d:
            fake = Path(d) / "node"
            for version in ["18.0.0", DEBIAN_12_NODE, "19.9.0", "20.20.2", "21.7.3", "22.12.0",
                            "24.1.0", "16.20.2", "12.22.9"]:
                with self.subTest(version=version):
                    fake.write_text(f"#!/bin/sh\necho v{version}\n")
                    fake.chmod(fake.stat().st_mode | stat.S_IEXEC)
                    env = dict(os.environ, PATH=f"{d}:{os.environ['PATH']}")
                    r = subprocess.run([str(ROOT / "scripts/deps"), "--check-node"], env=env,
                                       capture_output=True, text=True)
                    self.assertEqual(r.returncode == 0, satisfies(version, declared), r.stderr)
                    if r.returncode:
                        self.assertIn(f"need Node.js {declared} (found: v{version})", r.stderr)
                        self.assertIn("apt-get install nodejs", r.stderr)


if __name__ == "__main__":
    unittest.main()
