#!/usr/bin/env python3
"""Lists the functions of core/, jit/ and python/ that nothing calls.

A heuristic over names, not a compiler's view: a line that reads like a
declaration or a definition (`type name(` outside a statement) names a
function; the name is listed when every other occurrence of it as a word,
comments left out, in core/, jit/, python/, tests/ and bench/ is again such
a line. A name that only tests or benchmarks use is listed apart. Names
shared by unrelated functions, overrides called through a base and entry
points found by symbol name hide or show up wrongly, so read the list
before deleting anything.

    python3 scripts/list_unused.py [source root]
"""

import os
import re
import sys
from collections import defaultdict

_SOURCE_ENDINGS = (".hpp", ".cpp", ".h", ".c", ".inc", ".hpp.in")
_DEFINING = ("core", "jit", "python")
_USING = ("tests", "bench")
# A type (one or more tokens) and then a possibly qualified name and `(`.
_DECLARATION = re.compile(r"^\s*(?:\[\[[^\]]*\]\]\s*)*((?:[\w:<>,*&]+\s+)+[*&]*)((?:\w+::)*)(~?\w+)\s*\(")
_WORD = re.compile(r"\b[A-Za-z_]\w*\b")
_NOT_TYPES = {
    "return", "new", "delete", "else", "case", "co_return", "throw", "goto", "sizeof", "using", "typedef",
    "if", "for", "while", "switch", "do", "catch", "decltype", "alignof", "static_assert", "define",
}
_NEVER_LISTED = {"main", "operator", "if", "for", "while", "switch", "sizeof", "decltype"}


def _sources(root, folders):
    for folder in folders:
        for base, dirs, files in os.walk(os.path.join(root, folder)):
            dirs[:] = sorted(d for d in dirs if not d.startswith(("build", ".")))
            for name in sorted(files):
                if name.endswith(_SOURCE_ENDINGS):
                    yield os.path.join(base, name)


def _code_lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        block = False
        for line in f:
            if block:
                end = line.find("*/")
                if end < 0:
                    continue
                line, block = line[end + 2 :], False
            start = line.find("/*")
            if start >= 0 and line.find("*/", start) < 0:
                line, block = line[:start], True
            cut = line.find("//")
            yield line if cut < 0 else line[:cut]


def _declared(line):
    m = _DECLARATION.match(line)
    if not m:
        return None
    type_tokens = m.group(1).split()
    if any(t in _NOT_TYPES for t in type_tokens) or "=" in line[: m.start(3)]:
        return None
    name = m.group(3)
    return None if name in _NEVER_LISTED or name.startswith("~") or name.isupper() else name


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    defined = defaultdict(set)  # name -> files that declare or define it
    uses = defaultdict(int)  # name -> occurrences on lines that do not declare it
    tested = defaultdict(int)  # name -> such occurrences in tests/ and bench/
    for folders, counter in ((_DEFINING, uses), (_USING, tested)):
        for path in _sources(root, folders):
            for line in _code_lines(path):
                own = _declared(line)
                if own and folders is _DEFINING:
                    defined[own].add(os.path.relpath(path, root))
                for word in _WORD.findall(line):
                    if word != own:
                        counter[word] += 1
    unused = sorted(n for n in defined if uses[n] == 0 and tested[n] == 0)
    test_only = sorted(n for n in defined if uses[n] == 0 and tested[n] > 0)
    for title, names in (("never used", unused), ("used only by tests or benchmarks", test_only)):
        print(f"# {title}: {len(names)}")
        for n in names:
            print(f"{n}  {' '.join(sorted(defined[n]))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
