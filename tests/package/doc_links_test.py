#!/usr/bin/env python3
"""Every relative link of the tree's documents leads somewhere.

A link [text](path#heading) in README.md, HACKING.md, docs/*.md or a
README.md one folder below tools/ or at fuzz/ must name a file or folder
that exists, and its #heading one of that page's headings as the forge
spells their anchors (lower case, punctuation dropped, spaces as hyphens).
Pages move between folders; this is what tells a reader's link broken.
    doc_links_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

FENCE = re.compile(r"^\s*```")
HEADING = re.compile(r"^(#{1,6}) +(.*?) *#* *$")
LINK = re.compile(r"\[[^\]]*\]\(([^()\s]+)\)")
CODE_SPAN = re.compile(r"`[^`]*`")


def prose_lines(text):
    """The lines outside fenced blocks, with their numbers."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def anchors(text):
    seen = {}
    found = set()
    for _, line in prose_lines(text):
        match = HEADING.match(line)
        if not match:
            continue
        slug = re.sub(r"[^\w\- ]", "", match.group(2).strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    pages = [root / "README.md", root / "HACKING.md", root / "fuzz" / "README.md"]
    pages += sorted((root / "docs").glob("*.md")) + sorted((root / "tools").glob("*/README.md"))
    problems = []
    for page in (p for p in pages if p.exists()):
        text = page.read_text(encoding="utf-8")
        for number, line in prose_lines(text):
            for target in LINK.findall(CODE_SPAN.sub("", line)):
                if re.match(r"^[a-z]+:", target):
                    continue  # https:, mailto: and the like: not the tree's
                path, _, anchor = target.partition("#")
                linked = (page.parent / path).resolve() if path else page
                where = f"{page.relative_to(root)}:{number}: {target}"
                if not linked.exists():
                    problems.append(f"{where}: no such file")
                elif anchor and linked.suffix == ".md" and anchor not in anchors(linked.read_text(encoding="utf-8")):
                    problems.append(f"{where}: no such heading in {linked.relative_to(root)}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
