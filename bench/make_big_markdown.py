#!/usr/bin/env python3
"""Writes two heading-less markdown files of about SIZE_MB each (default 200)
into DIR, for the memory figures of one large file in README.md:
prose.md, plain prose lines in paragraphs of five, and dense.md, where every
token is inline markup.

    python3 bench/make_big_markdown.py DIR [SIZE_MB]
"""
import os
import random
import sys

WORDS = "the quick brown fox jumps over lazy dog storage service keys rotate index chunk search model".split()
MARKUP = ["*a*", "`b`", "[c](d)", "_e_", "**f**", "<g>", "~h~", "^i^", "[[j]]", "&amp;", "\\*", "[k]"]


def write(path, pool, per_line, size):
    rng = random.Random(1)
    written = 0
    line = 0
    with open(path, "w") as f:
        while written < size:
            line += 1
            text = "\n" if line % 6 == 0 else " ".join(rng.choice(pool) for _ in range(per_line)) + "\n"
            f.write(text)
            written += len(text)


def main():
    out = sys.argv[1]
    size = int(float(sys.argv[2]) * 1024 * 1024) if len(sys.argv) > 2 else 200 * 1024 * 1024
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "prose.md"), WORDS, 12, size)
    write(os.path.join(out, "dense.md"), MARKUP, 16, size)


if __name__ == "__main__":
    main()
