#!/usr/bin/env python3
"""Writes an index database of N chunks (default 10,000) for timing whole
`quarnel search` runs: 500 files of 20 chunks, texts drawn from the test
model's vocabulary, random unit vectors. Python standard library only.

    python3 bench/make_search_db.py /tmp/search10k.db [N]
"""

import hashlib
import json
import math
import random
import sqlite3
import struct
import sys

MODEL = "BAAI/bge-small-en-v1.5"
FINGERPRINT = f"v1|onnx:{MODEL}|dim:384|pool:model-default|l2:true|query:bge-v1.5"
WORDS = ("install setup configure search query index database model vector dense lexical hybrid "
         "server client cache download remote local file files folder markdown heading section "
         "dog cat park garden pizza dinner coffee tea book read write guide tutorial linux windows").split()


def unit_vector(rng):
    v = [rng.gauss(0.0, 1.0) for _ in range(384)]
    n = math.sqrt(sum(x * x for x in v))
    return struct.pack("<384f", *(x / n for x in v))


def main():
    path = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    rng = random.Random(42)
    db = sqlite3.connect(path)
    db.executescript("""
PRAGMA journal_mode=WAL;
CREATE TABLE documents (id INTEGER PRIMARY KEY, source_path TEXT NOT NULL, chunk_index INTEGER NOT NULL,
  text TEXT NOT NULL, headings TEXT NOT NULL DEFAULT '[]', metadata TEXT NOT NULL DEFAULT '{}',
  UNIQUE(source_path, chunk_index));
CREATE TABLE embeddings (id INTEGER PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,
  dim INTEGER NOT NULL, vector BLOB NOT NULL);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE files (source_path TEXT PRIMARY KEY, content_hash TEXT NOT NULL);
""")
    for i in range(n):
        path_i = f"docs/file{i // 20:04}.md"
        heading = f"Section {i % 20}"
        body = " ".join(rng.choice(WORDS) for _ in range(120))
        text = f"{heading}\n\n{body}"
        meta = {"_chunk_id": hashlib.sha256(text.encode()).hexdigest()[:16], "_end_line": 3, "_start_line": 1}
        db.execute("INSERT INTO documents(id, source_path, chunk_index, text, headings, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   (i + 1, path_i, i % 20, text, json.dumps([heading], separators=(",", ":")),
                    json.dumps(meta, separators=(",", ":"), sort_keys=True)))
        db.execute("INSERT INTO embeddings(id, dim, vector) VALUES (?1, 384, ?2)", (i + 1, unit_vector(rng)))
    for f in range((n + 19) // 20):
        db.execute("INSERT INTO files VALUES (?1, ?2)", (f"docs/file{f:04}.md", "0" * 64))
    for key, value in [("schema_version", "1"), ("model_id", MODEL), ("dim", "384"), ("chunker_version", "4"),
                       ("generation", "1"), ("embedding_fingerprint", FINGERPRINT)]:
        db.execute("INSERT INTO meta VALUES (?1, ?2)", (key, value))
    db.commit()
    db.close()


if __name__ == "__main__":
    main()
