"""Stand-in model download: `python3 -m engine.download_model --model ORG/NAME`.

Writes a small model folder (configuration, tokenizer and weights files) into the models folder
of the state root, reporting progress in percent. The files are written into a hidden sibling
first and moved into place at the end, so an interrupted download never looks complete. Test
switches: see engine.progress.
"""

import argparse
import errno
import hashlib
import json
import os
import shutil
import sys

from . import progress as progress_mod
from . import records

FILES = [
    ("config.json", 200),
    ("tokenizer.json", 600),
    ("model.safetensors", 4096),
]


def is_whole(folder):
    """Whether the folder holds a whole model: configuration, tokenizer and weights, each a file."""
    def is_file(name):
        return os.path.isfile(os.path.join(folder, name))
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    return (is_file("config.json") and (is_file("tokenizer.json") or is_file("tokenizer.model"))
            and any(n.endswith(".safetensors") and is_file(n) for n in names))


def failure_text(model, error):
    """What a failed download says, in the user's words."""
    if error.errno == errno.ENOSPC:
        return "not enough free disk space to download %s" % model
    if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
        return "the models folder cannot be written, so %s was not downloaded" % model
    return "%s could not be saved: %s" % (model, error.strerror or error)


def content(model, name, size):
    seed = hashlib.sha256(("%s/%s" % (model, name)).encode("utf-8")).digest()
    return (seed * (size // len(seed) + 1))[:size]


def main(argv=None):
    parser = argparse.ArgumentParser(prog="engine.download_model")
    parser.add_argument("--model", required=True)
    args = parser.parse_args(argv)

    p = progress_mod.Progress()
    parts = args.model.split("/")
    if len(parts) != 2 or not all(records.is_plain_component(x) for x in parts):
        progress_mod.fail(p, "download", "invalid model id %r" % args.model, code=2)
    root = progress_mod.state_root()
    if root is None:
        progress_mod.fail(p, "download", progress_mod.STATE_ROOT_MISSING, code=2)
    models = os.path.join(root, "models")
    final = os.path.join(models, parts[0], parts[1])
    if is_whole(final):
        p.emit(status="done", message="%s already downloaded" % args.model, pct=100)
        p.finish()
        return 0
    staging = os.path.join(models, ".partial-%s--%s" % (parts[0], parts[1]))
    shutil.rmtree(staging, ignore_errors=True)
    try:
        os.makedirs(staging)
        p.emit(status="downloading", message="downloading %s" % args.model, pct=0)
        total = sum(size for _, size in FILES)
        done = 0
        for name, size in FILES:
            with open(os.path.join(staging, name), "wb") as f:
                f.write(content(args.model, name, size))
                f.flush()
                os.fsync(f.fileno())
            done += size
            p.emit(status="downloading", message=name, pct=round(100.0 * done / total, 1))
        p.finish()
        os.makedirs(os.path.dirname(final), exist_ok=True)
        shutil.rmtree(final, ignore_errors=True)
        os.rename(staging, final)
    except OSError as e:
        # What was written so far goes: a failed download leaves nothing behind.
        shutil.rmtree(staging, ignore_errors=True)
        progress_mod.fail(p, "download", failure_text(args.model, e))
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    p.emit(status="done", message="%s downloaded" % args.model, pct=100)
    return 0


if __name__ == "__main__":
    sys.exit(main())
