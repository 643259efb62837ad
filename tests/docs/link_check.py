#!/usr/bin/env python3
"""Every relative link of the project's Markdown resolves.

Usage: link_check.py ROOT [FILE...]. Without FILEs it checks README.md and
every docs/**/*.md under ROOT. A link's path must name a file or folder that
exists, relative to the page; an anchor (#...) must be the anchor of a
heading of the page it names, as the usual Markdown renderers make them
(lower case, punctuation dropped, spaces as hyphens, -1, -2, ... for
repeats). Links with a scheme (https:, mailto:) are left alone, and so is
everything inside code: fenced and indented blocks, and `spans`.
Prints one line per broken link and exits 1 when there is any.
"""

import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1", re.S)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^ {0,3}(```|~~~)")


def prose_lines(text):
    """(line number, line) of the lines outside code blocks."""
    fence = None
    previous_blank = True
    in_indented = False
    for number, line in enumerate(text.split("\n"), 1):
        marker = FENCE.match(line)
        if fence:
            if marker and marker.group(1) == fence:
                fence = None
            previous_blank = False
            continue
        if marker:
            fence = marker.group(1)
            continue
        blank = not line.strip()
        # An indented block starts after a blank line and goes on until a
        # line that is neither blank nor indented.
        if line.startswith("    ") and (previous_blank or in_indented):
            in_indented = True
        elif not blank:
            in_indented = False
            yield number, line
        previous_blank = blank


def slug(heading):
    text = LINK.sub(lambda m: re.match(r"!?\[(.*)\]", m.group(0)).group(1), heading)
    text = text.lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen = {}
    found = set()
    with open(path, encoding="utf-8") as file:
        for _, line in prose_lines(file.read()):
            match = HEADING.match(line)
            if not match:
                continue
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
    return found


def paragraphs(text):
    """(first line number, text) of each run of prose lines: a link may
    wrap over several lines."""
    start, lines, last = None, [], None
    for number, line in prose_lines(text):
        if last is not None and number != last + 1:
            yield start, "\n".join(lines)
            lines = []
        if not lines:
            start = number
        lines.append(line)
        last = number
    if lines:
        yield start, "\n".join(lines)


def blank_code_spans(text):
    return CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def broken_links(page):
    """(line, target, why) of each link of page that does not resolve."""
    with open(page, encoding="utf-8") as file:
        text = file.read()
    for start, paragraph in paragraphs(text):
        prose = blank_code_spans(paragraph)
        for match in LINK.finditer(prose):
            target = match.group(1)
            if not target or SCHEME.match(target):
                continue
            number = start + prose.count("\n", 0, match.start(1))
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(resolved):
                yield number, target, "no such file"
            elif anchor and not resolved.endswith(".md"):
                yield number, target, "an anchor into a file that is not Markdown"
            elif anchor and anchor not in anchors(resolved):
                yield number, target, "no heading with this anchor"


def pages(root):
    found = [os.path.join(root, "README.md")]
    for folder, _, names in os.walk(os.path.join(root, "docs")):
        found += [os.path.join(folder, name) for name in sorted(names) if name.endswith(".md")]
    return found


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1]
    checked = [os.path.join(root, name) for name in argv[2:]] or pages(root)
    broken = 0
    for page in checked:
        for number, target, why in broken_links(page):
            print(f"{os.path.relpath(page, root)}:{number}: ({target}): {why}")
            broken += 1
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
