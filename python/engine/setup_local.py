"""Stand-in local-setup module: `python3 -m engine.setup_local [--verify-only]`.

Checks what Local mode needs (the Python runtime, the engine package, the configured model in
the models folder) and reports each step as a progress line. Without --verify-only it also
prepares the models folder. Test switches: see engine.progress.
"""

import argparse
import json
import os
import sys

from . import progress as progress_mod

DEFAULT_MODEL = "mlx-community/Qwen3.5-9B-4bit"


def configured_model(root):
    try:
        with open(os.path.join(root, "config.json"), encoding="utf-8") as f:
            value = json.load(f).get("local_mlx_model")
    except (OSError, ValueError, AttributeError):
        value = None
    if isinstance(value, str) and value.strip():
        return value.strip()
    return DEFAULT_MODEL


def main(argv=None):
    parser = argparse.ArgumentParser(prog="engine.setup_local")
    parser.add_argument("--verify-only", action="store_true")
    args = parser.parse_args(argv)

    p = progress_mod.Progress()
    root = progress_mod.state_root()
    if root is None:
        progress_mod.fail(p, "python", progress_mod.STATE_ROOT_MISSING, code=2)
    models = os.path.join(root, "models")
    p.emit(status="running", step="python", message="Python %d.%d found" % sys.version_info[:2])
    p.emit(status="running", step="engine", message="engine package found")
    if not args.verify_only:
        os.makedirs(models, exist_ok=True)
        p.emit(status="running", step="install", message="models folder ready")
    model = configured_model(root)
    folder = os.path.join(models, *model.split("/"))
    if os.path.isdir(folder) and os.listdir(folder):
        p.emit(status="running", step="model", message="model %s present" % model)
    else:
        p.emit(status="warning", step="model", message="model %s not downloaded yet" % model,
               command="Settings \u2192 Local model \u2192 Download")
    p.finish()
    p.emit(status="done", step="done", message="local setup verified" if args.verify_only else "local setup done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
