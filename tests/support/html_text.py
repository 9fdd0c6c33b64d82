#!/usr/bin/python3
"""Prints the text an HTML file shows, every white space removed: an
independent account of what a converter must keep. Reads the file named by
the only argument (UTF-8), or standard input."""
import sys
from html.parser import HTMLParser

HIDDEN = {"head", "script", "style", "title", "template", "noscript", "select", "button"}
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class Text(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.hidden = 0
        self.stack = []
        self.out = []

    def handle_starttag(self, tag, attrs):
        if tag in VOID:
            return
        self.stack.append(tag)
        if tag in HIDDEN:
            self.hidden += 1

    def handle_endtag(self, tag):
        if tag not in self.stack:
            return
        while self.stack:
            top = self.stack.pop()
            if top in HIDDEN:
                self.hidden -= 1
            if top == tag:
                break

    def handle_data(self, data):
        if self.hidden == 0:
            self.out.append("".join(data.split()))


source = open(sys.argv[1], encoding="utf-8", errors="replace").read() if len(sys.argv) > 1 else sys.stdin.read()
parser = Text()
parser.feed(source)
parser.close()
sys.stdout.write("".join(parser.out))
