"""The page builds into the folder the application's build names, never into the shared source
tree, so that two build folders never write the same files."""
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
UI = ROOT / "ui"


class PageBuildFolderTest(unittest.TestCase):
    def test_build_goes_to_the_named_folder_only(self):
        if not (UI / "node_modules").is_dir():
            self.skipTest("the page's packages are not installed (scripts/deps)")
        dist = UI / "dist"
        before = dist.stat().st_mtime_ns if dist.exists() else None
        with tempfile.TemporaryDirectory() as d:
            out = Path(d) / "page"
            env = dict(os.environ, QUILLMERE_PAGE_DIR=str(out))
            r = subprocess.run(["npm", "run", "build", "--silent"], cwd=UI, env=env, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertTrue((out / "index.html").is_file())
            self.assertTrue(any((out / "assets").glob("index-*.js")))
        after = dist.stat().st_mtime_ns if dist.exists() else None
        self.assertEqual(before, after, "the build wrote ui/dist")


if __name__ == "__main__":
    unittest.main()
