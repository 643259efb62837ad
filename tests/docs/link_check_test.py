#!/usr/bin/env python3
"""The link check finds what breaks a reader's way through the pages, and
only that: each case is a small tree of pages and the links it must report."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_check  # noqa: E402

# (what, {page: text}, broken links expected as (page, line, target))
CASES = [
    ("a link to a page and to one of its headings resolves",
     {"README.md": "See [TLS](docs/tls.md) and [CRLs](docs/tls.md#revocation-and-crls).\n",
      "docs/tls.md": "# TLS\n\n## Revocation and CRLs\n"}, []),
    ("a page that moved away",
     {"README.md": "See [TLS](docs/tls.md).\n"}, [("README.md", 1, "docs/tls.md")]),
    ("a heading that was renamed",
     {"README.md": "# Top\n\nSee [Ports](#ports).\n\n## Listeners\n"}, [("README.md", 3, "#ports")]),
    ("a link wrapped over lines, reported at its target's line",
     {"docs/a.md": "# A\n\nsee [Configuration files,\ndrop-ins](b.md#configuration-files-drop-ins)\n",
      "docs/b.md": "# B\n"},
     [("docs/a.md", 4, "b.md#configuration-files-drop-ins")]),
    ("anchors as renderers make them: case, punctuation, code, repeats",
     {"README.md": "# What the server refuses, and why\n\n## `server.tls` keys\n\n## Notes\n\n## Notes\n\n"
                   "[a](#what-the-server-refuses-and-why) [b](#servertls-keys) [c](#notes-1) [d](#notes-2)\n"},
     [("README.md", 9, "#notes-2")]),
    ("code is not prose: fenced and indented blocks, spans; a heading in code is no anchor",
     {"README.md": "# R\n\n```\n[x](gone.md)\n## Fenced\n```\n\n    [y](gone.md)\n\n"
                   "Use `[z](gone.md)`, see [f](#fenced).\n"},
     [("README.md", 10, "#fenced")]),
    ("links with a scheme are left alone; an anchor into a non-Markdown file is refused",
     {"README.md": "[w](https://example.org/x#y) [m](deploy/x.8) [n](deploy/x.8#options)\n",
      "deploy/x.8": ".TH X 8\n"},
     [("README.md", 1, "deploy/x.8#options")]),
]


class LinkCheckTest(unittest.TestCase):
    def test_cases(self):
        for what, files, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                for name, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                    with open(os.path.join(root, name), "w", encoding="utf-8") as file:
                        file.write(text)
                found = [(os.path.relpath(page, root), line, target)
                         for page in link_check.pages(root) if os.path.exists(page)
                         for line, target, _ in link_check.broken_links(page)]
                self.assertEqual(sorted(found), sorted(expected))


if __name__ == "__main__":
    unittest.main()
