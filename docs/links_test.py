#!/usr/bin/python3
"""Every relative link in the project's Markdown files resolves: the file or
folder it names exists in the source tree, and a `#part` names a heading of
the file it points into (as GitHub makes a heading's anchor). Links to other
sites are not fetched. Links in code blocks and code spans are not links."""

import os
import re
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIP_DIRS = {".git", "build", "node_modules"}

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$", re.M)
FENCE = re.compile(r"^\s{0,3}(```|~~~).*?^\s{0,3}\1[^\n]*$", re.M | re.S)
INDENTED = re.compile(r"(?:^(?: {4}|\t).*\n?)+", re.M)
CODE_SPAN = re.compile(r"(`+).+?\1", re.S)
HEADING = re.compile(r"^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$", re.M)


def without_code(text):
    """The text with code blocks and code spans blanked out."""
    text = FENCE.sub("", text)
    # An indented block is code only after a blank line (not a list's
    # continuation): blank those that follow one.
    kept = []
    for block in re.split(r"\n\s*\n", text):
        lines = block.split("\n")
        kept.append("" if lines and all(l.startswith(("    ", "\t")) or not l.strip() for l in lines) else block)
    return CODE_SPAN.sub("", "\n\n".join(kept))


def anchor(heading):
    """The anchor GitHub gives a heading: lower case, code marks and
    punctuation dropped, spaces as hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link: its text
    text = text.lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path):
    found, seen = set(), {}
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    for heading in HEADING.findall(text):
        base = anchor(heading)
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    return found


def broken_links(path, top):
    """The relative links of the Markdown file `path` that do not resolve
    within `top`, each with the reason."""
    with open(path, encoding="utf-8") as f:
        text = without_code(f.read())
    targets = LINK.findall(text) + REFERENCE.findall(text)
    broken = []
    for target in targets:
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I) or target.startswith("//"):
            continue  # another site, mail, ...
        file_part, _, part = target.partition("#")
        resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        if not (resolved == top or resolved.startswith(top + os.sep)):
            broken.append((target, "outside the source tree"))
        elif not os.path.exists(resolved):
            broken.append((target, "no such file"))
        elif part and resolved.endswith(".md") and part not in anchors(resolved):
            broken.append((target, "no such heading"))
    return broken


def markdown_files(top):
    for directory, dirs, files in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(directory, name)


class CheckerTest(unittest.TestCase):
    """The checker itself, on small trees: it must find what is broken."""

    def test_cases(self):
        target = "# Title\n\n## One host, no web server: `file://`\n\n## Same\n\n## Same\n"
        cases = [
            ("a file beside it", "[a](other.md)", []),
            ("a folder", "[p](sub/)", []),
            ("a missing file", "[a](missing.md)", [("missing.md", "no such file")]),
            ("a heading", "[a](other.md#one-host-no-web-server-file)", []),
            ("a heading of its own", "# Here\n[a](#here)", []),
            ("a repeated heading", "[a](other.md#same-1)", []),
            ("a missing heading", "[a](other.md#two-hosts)", [("other.md#two-hosts", "no such heading")]),
            ("above the tree", "[a](../../etc/passwd)", [("../../etc/passwd", "outside the source tree")]),
            ("a reference", "[a][r]\n\n[r]: gone.md", [("gone.md", "no such file")]),
            ("another site", "[a](https://example.net/x.md)", []),
            ("in a fence", "```\n[a](missing.md)\n```", []),
            ("in a code span", "`[a](missing.md)`", []),
            ("in an indented block", "text\n\n    [a](missing.md)\n", []),
            ("a link with a title", '[a](missing.md "t")', [("missing.md", "no such file")]),
        ]
        with tempfile.TemporaryDirectory() as top:
            os.mkdir(os.path.join(top, "sub"))
            with open(os.path.join(top, "other.md"), "w", encoding="utf-8") as f:
                f.write(target)
            for name, text, want in cases:
                with self.subTest(name):
                    path = os.path.join(top, "sub", "..", "doc.md")
                    path = os.path.normpath(path)
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text + "\n")
                    self.assertEqual(broken_links(path, top), want)


class ProjectTest(unittest.TestCase):
    def test_every_relative_link_resolves(self):
        files = list(markdown_files(TOP))
        self.assertIn(os.path.join(TOP, "README.md"), files)
        for path in files:
            with self.subTest(os.path.relpath(path, TOP)):
                self.assertEqual(broken_links(path, TOP), [])

    def test_the_fleet_docs_are_there(self):
        """The pages the README sends the operator to."""
        for name in ("mirror.md", "container.md"):
            self.assertTrue(os.path.isfile(os.path.join(TOP, "docs", name)), name)


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
