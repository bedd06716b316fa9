#!/usr/bin/env python3
"""Times one `quarnel index` run and splits its wall time by the progress
lines it prints on stderr, each stamped as it arrives:

  before embedding   start to the first "  embedding" line: walk, chunk, hash,
                     open the database, plan, load the model
  embedding          first to last "  embedding" line: every batch but the last
  after              last "  embedding" line to exit: the last batch, the write
                     transaction, the summary

The share outside embedding is given as an upper bound (the last batch counted
as outside) and as an estimate (the last batch taken at the mean time per
chunk of the others). Standard library only:

  QUARNEL_MODEL_CACHE=/tmp/quarnel-real-model \\
    python3 bench/index_timing.py build/quarnel /usr/share/doc/nodejs/api [--batch N]
"""

import os
import re
import subprocess
import sys
import tempfile
import time

BATCH_LINE = re.compile(r"^  embedding .* (\d+)-(\d+)/(\d+)$")


def main():
    binary, docs = sys.argv[1], sys.argv[2]
    extra = sys.argv[3:]
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "index.db")
        load = os.getloadavg()[0]
        start = time.perf_counter()
        proc = subprocess.Popen([binary, "index", "--input", docs, "--db", db, *extra],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        stamps = []  # (seconds since start, chunks in the batch)
        for line in proc.stderr:
            m = BATCH_LINE.match(line.rstrip("\n"))
            if m:
                stamps.append((time.perf_counter() - start, int(m.group(2)) - int(m.group(1)) + 1))
        out = proc.stdout.read()
        proc.wait()
        total = time.perf_counter() - start
        if proc.returncode != 0 or not stamps:
            sys.exit(f"index failed ({proc.returncode}):\n{out}")
    first, last = stamps[0][0], stamps[-1][0]
    chunks = sum(n for _, n in stamps)
    before, during, after = first, last - first, total - last
    per_chunk = during / max(1, chunks - stamps[-1][1])
    last_batch = per_chunk * stamps[-1][1]
    print(out.strip().splitlines()[-1])
    print(f"total {total:.1f} s for {chunks} chunks in {len(stamps)} batches ({chunks / total:.2f} chunks/s), "
          f"load average {load:.1f} -> {os.getloadavg()[0]:.1f}")
    print(f"before embedding {before:.2f} s, embedding {during:.1f} s, after the last batch line {after:.2f} s")
    print(f"outside embedding: at most {100 * (before + after) / total:.2f}%, "
          f"estimated {100 * (before + max(0.0, after - last_batch)) / total:.2f}%")


if __name__ == "__main__":
    main()
