#!/usr/bin/env python3
"""Writes three markdown files of about SIZE_MB each (default 16) into DIR,
for the figures of one huge block in README.md: heading.md, one heading line
of inline code and emphasis, then a blank line and a short paragraph;
paragraph.md, the same text without the heading marker (a plain paragraph);
and quote.md, the line in a block quote instead.

    python3 bench/make_long_heading.py DIR [SIZE_MB]
"""
import os
import sys

PIECE = "text `code` *emph* "


def main():
    out = sys.argv[1]
    size = int(float(sys.argv[2]) * 1024 * 1024) if len(sys.argv) > 2 else 16 * 1024 * 1024
    line = PIECE * (size // len(PIECE))
    os.makedirs(out, exist_ok=True)
    for name, marker in (("heading.md", "# "), ("paragraph.md", ""), ("quote.md", "> ")):
        with open(os.path.join(out, name), "w") as f:
            f.write(f"{marker}{line}\n\nBody.\n")


if __name__ == "__main__":
    main()
