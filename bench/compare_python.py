#!/usr/bin/env python3
"""Embeds the chunks of a documentation tree with quarnel's embedder and with
ONNX Runtime's Python API, in one run, alternating, and prints passages/s:

  quarnel            embed_passages on per-file batches of 16, as the index run calls it
  python per-file    the same per-file batches of 16, each padded to its longest text
  python sorted      all texts sorted by length (longest first), then batches of 16

Both sides load the same model files and use ONNX Runtime's default CPU
session (its default intra-op pool: one thread per physical core). Run it
through bench/compare_python.sh, which builds the helper, the model cache and
the Python environment; see bench/README.md.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import onnxruntime as ort
from tokenizers import Tokenizer


def load_chunks(path):
    files, last = [], None
    for line in open(path, encoding="utf-8"):
        row = json.loads(line)
        if row["path"] != last:
            files.append([])
            last = row["path"]
        files[-1].append(row["text"])
    return files


class PythonEmbedder:
    def __init__(self, model_dir, no_spin):
        self.tok = Tokenizer.from_file(os.path.join(model_dir, "tokenizer.json"))
        self.tok.enable_truncation(512)
        self.tok.enable_padding(pad_id=0, pad_token="[PAD]")
        options = ort.SessionOptions()
        if no_spin:
            options.add_session_config_entry("session.intra_op.allow_spinning", "0")
        self.session = ort.InferenceSession(os.path.join(model_dir, "onnx", "model.onnx"), options,
                                            providers=["CPUExecutionProvider"])
        self.tokens = 0
        self.padded = 0

    def embed(self, texts):
        enc = self.tok.encode_batch(texts)
        ids = np.array([e.ids for e in enc], dtype=np.int64)
        mask = np.array([e.attention_mask for e in enc], dtype=np.int64)
        types = np.array([e.type_ids for e in enc], dtype=np.int64)
        self.tokens += int(mask.sum())
        self.padded += ids.size
        out = self.session.run(["last_hidden_state"],
                               {"input_ids": ids, "attention_mask": mask, "token_type_ids": types})[0]
        cls = out[:, 0, :]
        return cls / np.linalg.norm(cls, axis=1, keepdims=True)


def per_file_batches(files, batch):
    for texts in files:
        for at in range(0, len(texts), batch):
            yield texts[at:at + batch]


def sorted_batches(files, batch):
    texts = [t for f in files for t in f]
    order = sorted(range(len(texts)), key=lambda i: -len(texts[i]))
    for at in range(0, len(order), batch):
        yield [texts[i] for i in order[at:at + batch]]


class QuarnelHelper:
    def __init__(self, helper, model_dir, chunks):
        self.proc = subprocess.Popen([helper, "embed", model_dir, chunks], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        json.loads(self.proc.stdout.readline())  # {"ready": true}

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", required=True, help="the built quarnel_embed_compare")
    ap.add_argument("--model", required=True, help="model files directory (onnx/model.onnx, tokenizer.json)")
    ap.add_argument("--chunks", required=True, help="JSON lines from `quarnel_embed_compare chunks`")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--file-step", type=int, default=1, help="keep every Nth file only (1: all)")
    ap.add_argument("--python-no-spin", action="store_true",
                    help="give the Python session quarnel's session option: workers do not spin")
    args = ap.parse_args()

    files = load_chunks(args.chunks)[::args.file_step]
    if args.file_step > 1:
        # The helper must see the same texts.
        kept = os.path.join(os.path.dirname(os.path.abspath(args.chunks)), "kept_chunks.jsonl")
        with open(kept, "w", encoding="utf-8") as out:
            for i, texts in enumerate(files):
                for t in texts:
                    out.write(json.dumps({"path": str(i), "text": t}) + "\n")
        args.chunks = kept
    n = sum(len(f) for f in files)
    py = PythonEmbedder(args.model, args.python_no_spin)
    q = QuarnelHelper(args.helper, args.model, args.chunks)
    spin = "workers not spinning" if args.python_no_spin else "default options"
    print(f"{n} chunks in {len(files)} files; onnxruntime {ort.__version__} (Python): CPU session, {spin}, "
          f"default intra-op pool on {os.cpu_count()} CPUs", flush=True)

    # Same model, same texts: the vectors must agree before the speed matters.
    sample = [t for f in files for t in f][:64]
    qv = np.array(q.ask(f"vectors {len(sample)}"), dtype=np.float32)
    pv = np.concatenate([py.embed(b) for b in per_file_batches([sample], 16)])
    print(f"vectors of the first {len(sample)} chunks: max |quarnel - python| = {np.abs(qv - pv).max():.2e}, "
          f"min cosine {float((qv * pv).sum(axis=1).min()):.6f}", flush=True)

    def python_pass(batches):
        py.tokens = py.padded = 0
        start = time.perf_counter()
        done = sum(len(py.embed(b)) for b in batches)
        seconds = time.perf_counter() - start
        return {"seconds": seconds, "passages": done, "tokens": py.tokens, "padded_tokens": py.padded}

    passes = {
        "quarnel": lambda: q.ask("run"),
        "python per-file": lambda: python_pass(per_file_batches(files, 16)),
        "python sorted": lambda: python_pass(sorted_batches(files, 16)),
    }
    names = list(passes)
    rates = {name: [] for name in names}
    for r in range(args.rounds):
        # Rotate the order so that no configuration always runs first.
        for name in names[r % 3:] + names[:r % 3]:
            load = os.getloadavg()[0]
            res = passes[name]()
            rate = res["passages"] / res["seconds"]
            rates[name].append(rate)
            pad = 100.0 * (1 - res["tokens"] / res["padded_tokens"])
            extra = ""
            if "run_seconds" in res:
                extra = f", {res['runs']} runs, outside Run {100 * (1 - res['run_seconds'] / res['seconds']):.2f}%"
            print(f"round {r + 1} {name:16} {rate:7.2f} passages/s  ({res['seconds']:.1f} s, padding {pad:.1f}%"
                  f"{extra}, load {load:.1f} -> {os.getloadavg()[0]:.1f})", flush=True)
    q.close()

    med = {name: statistics.median(v) for name, v in rates.items()}
    print("median passages/s: " + ", ".join(f"{name} {v:.2f}" for name, v in med.items()))
    print(f"quarnel / python per-file = {med['quarnel'] / med['python per-file']:.2f} x, "
          f"quarnel / python sorted = {med['quarnel'] / med['python sorted']:.2f} x")


if __name__ == "__main__":
    sys.exit(main())
