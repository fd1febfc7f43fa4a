"""Stand-in attestation module: `attest_tinfoil_pipeline()` returns the record of one check of
the confidential-inference pipeline, as a dict in the shape the application reads.

Nothing is contacted: each enclave's quote is made up deterministically from its host name, in
the layout of an Intel TDX quote (measurements in RTMR1 and RTMR2) or an AMD SEV-SNP report (one
measurement), and compared with "published" values made the same way. Every check is appended
to "attestations.jsonl" in the state root.

Test switches (environment):
    QUILLMERE_STANDIN_ATTEST=ok|mismatch|transient|crash|empty|trailing|hang|leak_key|leak_key_record
        mismatch: one enclave's live measurement differs from the published one;
        transient: the router is unreachable for now; crash: raises RuntimeError("boom");
        empty: exits with status 0 before anything is printed; trailing: prints "done" after
        the record; hang: never returns; leak_key: fails with the API key in its error text;
        leak_key_record: returns a failed record whose error texts hold the API key;
        echo_env: a passing record whose doc_steps show the key and switches it was given.
    QUILLMERE_STANDIN_ATTEST_SLEEP_MS=N    take this long
    QUILLMERE_STANDIN_ATTEST_TRACE=FILE    append "start PID" and "end PID" lines around the check
"""

import atexit
import base64
import gzip
import hashlib
import os
import struct
import sys
import time

from . import progress
from . import records

PIPELINE = [
    # (model, roles, platform)
    ("gpt-oss-120b", ["extract", "insights"], "tdx"),
    ("gemma4-31b", ["chat"], "sev-snp"),
]
ROUTER_HOST = "router.inference.example"
RELEASE_REPO = "example/confidential-models"
RELEASE_TAG = "v0.0.1-standin"

PREDICATES = {
    "tdx": "https://predicates.example/tdx-guest/v2",
    "sev-snp": "https://predicates.example/sev-snp-guest/v2",
}


def _digest(*parts, size=48):
    return hashlib.sha384("\x00".join(parts).encode("utf-8")).digest()[:size]


def _tdx_quote(rtmr1, rtmr2, report_data):
    """A TDX-style quote: 48-byte header, then a 584-byte TD report body with RTMR0..3 at 328."""
    header = struct.pack("<HHI", 4, 2, 0x81) + b"\x00" * 40
    body = bytearray(584)
    body[328 + 48:328 + 96] = rtmr1
    body[328 + 96:328 + 144] = rtmr2
    body[520:584] = report_data
    return header + bytes(body)


def _snp_report(measurement, report_data):
    """An SEV-SNP-style report: version 2, report data at 0x50, measurement at 0x90."""
    report = bytearray(0x4A0)
    report[0:4] = struct.pack("<I", 2)
    report[0x50:0x90] = report_data
    report[0x90:0xC0] = measurement
    return bytes(report)


def _enclave(host, platform, tamper=False):
    published = _digest("published", host)
    published2 = _digest("published2", host)
    live = _digest("tampered", host) if tamper else published
    tls_fp = hashlib.sha256(("tls:" + host).encode("utf-8")).digest()
    hpke = hashlib.sha256(("hpke:" + host).encode("utf-8")).digest()
    report_data = tls_fp + hpke
    if platform == "tdx":
        raw = _tdx_quote(live, published2, report_data)
    else:
        raw = _snp_report(live, report_data)
    entry = {
        "host": host,
        "predicate": PREDICATES[platform],
        "live_measurement": live.hex(),
        "live_measurement2": published2.hex() if platform == "tdx" else None,
        "published_measurement": published.hex(),
        "published_measurement2": published2.hex() if platform == "tdx" else None,
        "tls_key_fp": tls_fp.hex(),
        "hpke_key": hpke.hex(),
        "raw_quote_b64gz": base64.b64encode(gzip.compress(raw, mtime=0)).decode("ascii"),
        "raw_quote_hex": raw.hex(),
        "release_repo": RELEASE_REPO,
        "release_tag": RELEASE_TAG,
        "live_url": "https://%s/.well-known/attestation" % host,
        "release_url": "https://releases.example/%s/%s" % (RELEASE_REPO, RELEASE_TAG),
        "match": not tamper,
        "error": None if not tamper else "measurement mismatch",
    }
    return entry


def _constituent(model, roles, platform, scenario, now):
    host = "%s.inference.example" % model
    tamper = scenario == "mismatch" and platform == "tdx"
    enclave = _enclave(host, platform, tamper)
    ok = not tamper and scenario != "transient"
    failure = None
    if tamper:
        failure = "attestation_mismatch"
    elif scenario == "transient":
        failure = "enclave_down"
    return {
        "provider": "tinfoil",
        "model": model,
        "ok": ok,
        "fingerprint": enclave["tls_key_fp"] if ok else None,
        "error": enclave["error"] if tamper else ("enclave unreachable, retrying" if scenario == "transient" else None),
        "ts": now,
        "transient": scenario == "transient",
        "traceback": None,
        "doc_steps": {"fetch": "ok", "verify": "ok" if ok else "failed"},
        "deployment_tag": RELEASE_TAG,
        "model_repo": RELEASE_REPO,
        "enclaves": [enclave],
        "roles": roles,
        "failure_class": failure,
    }


def _trace(event):
    path = os.environ.get("QUILLMERE_STANDIN_ATTEST_TRACE")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write("%s %d %.3f\n" % (event, os.getpid(), time.time()))


def attest_tinfoil_pipeline():
    scenario = os.environ.get("QUILLMERE_STANDIN_ATTEST", "ok") or "ok"
    model = os.environ.get("QUILLMERE_TEE_MODEL", "gpt-oss-120b")
    _trace("start")
    sleep_ms = os.environ.get("QUILLMERE_STANDIN_ATTEST_SLEEP_MS", "").strip()
    if sleep_ms.isdigit():
        time.sleep(int(sleep_ms) / 1000.0)
    if scenario == "hang":
        time.sleep(3600)
    if scenario == "crash":
        _trace("end")
        raise RuntimeError("boom")
    if scenario == "leak_key":
        _trace("end")
        raise RuntimeError("router refused key %s" % os.environ.get("TINFOIL_API_KEY", ""))
    if scenario == "empty":
        _trace("end")
        sys.stdout.flush()
        os._exit(0)
    if scenario == "trailing":
        atexit.register(lambda: print("done"))

    now = time.time()
    constituents = [_constituent(m, roles, platform, scenario, now) for m, roles, platform in PIPELINE]
    ok = all(c["ok"] for c in constituents)
    doc_steps = {"router": "checked", "models": [c["model"] for c in constituents]}
    if scenario == "echo_env":
        doc_steps = {"api_key": os.environ.get("TINFOIL_API_KEY"),
                     "dev_wire_capture": os.environ.get("QUILLMERE_DEV_WIRE_CAPTURE"),
                     "session_dir_set": bool(os.environ.get("QUILLMERE_SESSION_DIR"))}
    top = next((c for c in constituents if c["model"] == model), constituents[0])
    record = {
        "provider": "tinfoil",
        "model": model,
        "ok": ok,
        "fingerprint": top["fingerprint"],
        "error": None if ok else "; ".join(c["error"] for c in constituents if c["error"]),
        "ts": now,
        "transient": scenario == "transient",
        "traceback": None,
        "doc_steps": doc_steps,
        "constituents": constituents,
        "router": _enclave(ROUTER_HOST, "tdx"),
        "deployment_tag": RELEASE_TAG,
        "model_repo": RELEASE_REPO,
        "enclaves": top["enclaves"],
        "failure_class": None if ok else next(c["failure_class"] for c in constituents if not c["ok"]),
    }
    if scenario == "leak_key_record":
        leaked = "router refused key %s" % os.environ.get("TINFOIL_API_KEY", "")
        record.update(ok=False, error=leaked, traceback=leaked, failure_class="attestation_mismatch")
        constituents[0].update(ok=False, error=leaked)
        constituents[0]["enclaves"][0]["error"] = leaked
    # The record goes to the log of the state folder the application handed over, and nowhere
    # without one.
    root = progress.state_root()
    if root is not None:
        try:
            records.append_line(os.path.join(root, "attestations.jsonl"), record)
        except OSError:
            pass
    _trace("end")
    return record
