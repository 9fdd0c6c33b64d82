#!/usr/bin/python3
"""Prints what a CommonMark reader (cmark-gfm) makes of the Markdown on
standard input: an independent account of a note's structure and words.

One line per heading ("heading N: words"), list item ("item: words", the
item's own paragraphs only) and code block ("code: " and its lines, line
feeds written as \\n), in document order; then a line "words:" and every word
of every block, paragraphs included, one a line. A word is a run of
non-blank characters of the block's inline text (text, code spans, inline
HTML) as the reader sees it; emphasis and code marks are not part of it."""
import subprocess
import sys
import xml.etree.ElementTree as ET

NS = "{http://commonmark.org/xml/1.0}"
INLINE_TEXT = {"text", "code", "html_inline"}
BREAKS = {"softbreak", "linebreak"}


def local(tag):
    return tag[len(NS):] if tag.startswith(NS) else tag


def inline_text(node):
    out = []
    for child in node:
        name = local(child.tag)
        if name in INLINE_TEXT:
            out.append(child.text or "")
        elif name in BREAKS:
            out.append(" ")
        else:
            out.append(inline_text(child))
    return "".join(out)


def main():
    markdown = sys.stdin.buffer.read()
    xml = subprocess.run(["cmark-gfm", "--to", "xml"], input=markdown, capture_output=True, check=True,
                         timeout=30).stdout
    root = ET.fromstring(xml)
    blocks = []
    words = []

    def walk(node):
        for child in node:
            name = local(child.tag)
            if name == "heading":
                text = inline_text(child)
                blocks.append("heading %s: %s" % (child.get("level"), " ".join(text.split())))
                words.extend(text.split())
            elif name == "item":
                own = [inline_text(p) for p in child if local(p.tag) == "paragraph"]
                blocks.append("item: " + " ".join(" ".join(own).split()))
                for text in own:
                    words.extend(text.split())
                walk([c for c in child if local(c.tag) != "paragraph"])
            elif name == "code_block":
                literal = child.text or ""
                blocks.append("code: " + literal.replace("\n", "\\n"))
                words.extend(literal.split())
            elif name == "paragraph":
                words.extend(inline_text(child).split())
            elif name == "html_block":
                words.extend((child.text or "").split())
            else:
                walk(child)

    walk(root)
    out = blocks + ["words:"] + words
    sys.stdout.buffer.write(("\n".join(out) + "\n").encode("utf-8"))


main()
