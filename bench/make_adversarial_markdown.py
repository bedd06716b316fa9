#!/usr/bin/env python3
"""Writes markdown files of about SIZE_KB each (default 200) into DIR whose
chunks would multiply the file's size, one file per shape, for the figures of
adversarial_dry_run.sh in README.md:

  long-heading.md       a level-1 heading of half the file, then "## a\\nb\\n" repeated
  heading-path.md       five levels of headings of a tenth of the file each, then
                        "###### a\\nb\\n" repeated under them
  aliased-text.md       front matter whose aliases name a 4 KB text 250 times
                        (1 MB of text), then "# a\\nb\\n" repeated
  aliased-values.md     front matter whose aliases name a list of 1,000 numbers
                        120 times (120,000 values), then "# a\\nb\\n" repeated
  prefix-under-rule.md  a heading of 1,798 characters that estimates 2 tokens, the
                        longest prefix that still splits, over one long section
                        of words that cut its windows of 200 characters short
  glossary.md           a real shape that must stay under the bound: 5 KB of front
                        matter, then entries "## term N\\nA short definition.\\n"

    python3 bench/make_adversarial_markdown.py DIR [SIZE_KB]
"""
import os
import sys


def fill(head, unit, size):
    """`head` followed by `unit` repeated until the text has `size` bytes."""
    count = max(1, (size - len(head)) // len(unit))
    return head + unit * count


def words(n):
    """n characters of four-letter words: "aaaa aaaa ..." """
    return "".join(" " if i % 5 == 4 else "a" for i in range(n))


def files(size):
    half = size // 2
    yield "long-heading.md", fill("# " + words(half) + "\n", "## a\nb\n", size)

    yield "short-heading.md", fill("# " + words(250) + "\n", "## a\nb\n", size)

    levels = "".join("#" * (level + 1) + " " + words(size // 10) + "\n" for level in range(5))
    yield "heading-path.md", fill(levels, "###### a\nb\n", size)

    text = "t" * 4096
    yaml = "a: &a " + text + "\nb: [" + ", ".join(["*a"] * 250) + "]\n"
    yield "aliased-text.md", fill("---\n" + yaml + "---\n", "# a\nb\n", size)

    numbers = "a: &a [" + ", ".join(["0"] * 1000) + "]\n"
    yaml = numbers + "b: [" + ", ".join(["*a"] * 120) + "]\n"
    yield "aliased-values.md", fill("---\n" + yaml + "---\n", "# a\nb\n", size)

    heading = "a" + " " * 1796 + "b"
    yield "prefix-under-rule.md", fill("# " + heading + "\n", "w" * 60 + " " + "w" * 140 + " ", size)

    front = "---\ntitle: Glossary\n" + "".join(f"tag{i:03}: value number {i:03}\n" for i in range(200)) + "---\n"
    body = ""
    n = 0
    while len(front) + len(body) < size:
        body += f"## term {n}\nA short definition of the term, in a few words.\n"
        n += 1
    yield "glossary.md", front + body


def main():
    out = sys.argv[1]
    size = int(float(sys.argv[2]) * 1000) if len(sys.argv) > 2 else 200 * 1000
    os.makedirs(out, exist_ok=True)
    for name, text in files(size):
        with open(os.path.join(out, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
