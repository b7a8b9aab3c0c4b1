"""Prints the unity batches of one target's sources.

A unity batch compiles several sources as one translation unit, so two
sources of a target that each define the same file-local name (a helper in
an anonymous namespace, a `static` function, a macro) cannot share a batch;
nor may a source follow one that opens a namespace for the sources after it
(`using namespace` at file scope or in an anonymous namespace). In the
target's order each source joins the first batch with room that defines
none of its local names; a source opening a namespace closes its batch, so
it is always the last of it (list such sources where a batch may end:
after others, one a batch). Colliding sources so land in different
batches instead of compiling alone, and the sources stay as they are
written. A source that would still compile alone (the one left over after
full batches, or one colliding with every open batch) joins a batch it fits
after all, one over SIZE: a batch more would parse the shared headers once
more for that source alone. A using-declaration of a name counts as defining it, except that
the same using-declaration in two sources is no collision (C++ allows it
twice in one namespace); so is the same alias of the same type (`using
Bytes = std::vector<std::uint8_t>;`), which C++ allows to be declared again.

    python3 cmake/unity_groups.py SIZE SOURCE...
        (a line "BATCH SOURCE" for each source of a batch of two or more;
         batches hold at most SIZE sources, or SIZE + 1 for a source that
         would otherwise compile alone, in the order given)

The scan reads the house layout (definitions start in the first column, an
anonymous namespace closes with "}  // namespace"; the lines of a raw
string literal are text, not code); a collision it misses
fails the build with "redefinition of", and the scan then learns that form.
"""

import re
import sys

_TYPE = re.compile(r"^(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+([A-Za-z_]\w*)")
_ALIAS = re.compile(r"^using\s+([A-Za-z_]\w*)\s*=")
# An alias whole on its line: its type, spaces dropped, names it.
_WHOLE_ALIAS = re.compile(r"^using\s+([A-Za-z_]\w*)\s*=([^;]*);\s*(?://.*)?$")
_DEFINE = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)")
_UNDEF = re.compile(r"^\s*#\s*undef\s+([A-Za-z_]\w*)")
_USING = re.compile(r"^using\s+([\w:]*::([A-Za-z_]\w*))\s*;")
_WORD = re.compile(r"[A-Za-z_]\w*")
# The opening of a raw string literal (R"delimiter( ... )delimiter").
_RAW_OPEN = re.compile(r'R"([^()\\\s"]{0,16})\(')
# GoogleTest's macros at file scope: TEST(Suite, Name) defines the class
# Suite_Name_Test (the same in a TEST_F or TEST_P), not a function TEST.
_GTEST = re.compile(r"^(?:TEST|TEST_F|TEST_P)\(\s*(\w+)\s*,\s*(\w+)\s*\)")
_GTEST_INSTANTIATE = re.compile(r"^INSTANTIATE_TEST_SUITE_P\(\s*(\w+)\s*,\s*(\w+)")
_SKIP = ("}", "//", "/*", "*", "#", "namespace", "template", "using namespace", "public:", "private:", "protected:",
         "return", "extern \"C\"", "static_assert(", "static_assert (")


def _declarator(line):
    """The name a first-column declaration or definition introduces, and
    whether it is a function, if any."""
    depth = 0
    for i, ch in enumerate(line):
        if ch == "<":
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
        elif depth == 0 and ch in "(={[;":
            words = _WORD.findall(line[:i])
            # A qualified name (Type::member) is a member of a named scope.
            if not words or line[:i].rstrip().endswith(("::", "operator")) or "::" + words[-1] in line[:i]:
                return None, False
            return words[-1], ch == "("
    return None, False


def local_names(path):
    """The file-local names `path` defines, the names its using-declarations
    and whole-line aliases bring in ({name: the declaration's qualified name,
    or "=" and the alias's type}), and whether it leaks a `using namespace`."""
    names, usings, leaks, anonymous = set(), {}, False, 0
    raw_end = None  # the closing of the raw string literal the scan is in
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            # The lines of a raw string (a script or a document a test
            # embeds) are text, whatever stands in their first column; so
            # is the rest of the line that closes it.
            inside, start = raw_end is not None, 0
            if inside:
                end = line.find(raw_end)
                if end < 0:
                    continue
                start, raw_end = end + len(raw_end), None
            while m := _RAW_OPEN.search(line, start):
                close = ")" + m.group(1) + '"'
                end = line.find(close, m.end())
                if end < 0:
                    raw_end = close
                    break
                start = end + len(close)
            if inside:
                continue
            if m := _DEFINE.match(line):
                names.add(m.group(1))
                continue
            if m := _UNDEF.match(line):
                names.discard(m.group(1))
                continue
            if line.startswith("using namespace"):
                leaks = True
            # A using-declaration makes a name of another scope local to
            # what follows, where it meets a batch-mate's helper of that name.
            if m := _USING.match(line):
                usings[m.group(2)] = m.group(1)
                continue
            if line.startswith("namespace {"):
                anonymous += 1
                continue
            if line.startswith("}  // namespace") and line.strip() == "}  // namespace" and anonymous:
                anonymous -= 1
                continue
            if not line or line[0].isspace():
                continue
            if m := _GTEST.match(line):
                names.add(f"{m.group(1)}_{m.group(2)}_Test")
                continue
            if m := _GTEST_INSTANTIATE.match(line):
                names.add(f"{m.group(1)}_{m.group(2)}_instantiation")
                continue
            line = re.sub(r"^(?:\[\[[^\]]*\]\]\s*)+", "", line)
            if not line:
                continue
            # Namespace-scope constants have internal linkage wherever they
            # stand; a function returning a const reference does not.
            constant = line.startswith(("constexpr ", "const ", "inline constexpr "))
            if not (anonymous or constant or line.startswith("static ")):
                continue
            text = line[len("static "):] if line.startswith("static ") else line
            if anonymous and (m := _WHOLE_ALIAS.match(text)):
                usings[m.group(1)] = "=" + re.sub(r"\s+", "", m.group(2))
                continue
            if anonymous or line.startswith("static "):
                if m := _TYPE.match(text) or _ALIAS.match(text):
                    names.add(m.group(1))
                    continue
            if text.startswith(_SKIP):
                continue
            name, function = _declarator(text)
            if name and (anonymous or line.startswith("static ") or not function):
                names.add(name)
    return names, usings, leaks or anonymous != 0


def _clashes(names, usings, seen, seen_usings):
    """Whether a source's names and usings collide with a batch's."""
    return bool(names & (seen | set(seen_usings)) or set(usings) & seen or any(
        seen_usings.get(name, target) != target for name, target in usings.items()))


def batches(size, sources):
    """The batches of `sources` (lists of paths), each at most `size` long,
    but for a source that would compile alone: it joins a batch it fits,
    one over the size (each batch parses the shared headers once more)."""
    order = {path: i for i, path in enumerate(sources)}
    open_batches, done, unread = [], [], []  # [names, usings, paths, whether its last source leaks]
    for path in sources:
        try:
            names, usings, leaks = local_names(path)
        except OSError:
            unread.append([path])
            continue
        for batch in open_batches:
            if not _clashes(names, usings, batch[0], batch[1]):
                break
        else:
            batch = [set(), {}, [], False]
            open_batches.append(batch)
        batch[0] |= names
        batch[1].update(usings)
        batch[2].append(path)
        if leaks or len(batch[2]) >= size:
            batch[3] = leaks
            open_batches.remove(batch)
            done.append(batch)
    done.extend(open_batches)
    for single in [b for b in done if len(b[2]) == 1 and size > 1]:
        path = single[2][0]
        for batch in done:
            if batch is single or not 2 <= len(batch[2]) <= size:
                continue
            # A source opening a namespace stays the last of its batch.
            if single[3] and (batch[3] or order[path] < order[batch[2][-1]]):
                continue
            if batch[3] and order[path] > order[batch[2][-1]]:
                continue
            if _clashes(single[0], single[1], batch[0], batch[1]):
                continue
            batch[0] |= single[0]
            batch[1].update(single[1])
            batch[2] = sorted(batch[2] + [path], key=order.get)
            batch[3] = batch[3] or single[3]
            single[2] = []
            break
    # In the order of their first sources, so the batches' numbers follow
    # the target's list.
    return sorted([b[2] for b in done if b[2]] + unread, key=lambda paths: order[paths[0]])


def main(argv):
    size = max(1, int(argv[0]))
    number = 0
    for paths in batches(size, argv[1:]):
        if len(paths) < 2:
            continue
        for path in paths:
            print(number, path)
        number += 1


if __name__ == "__main__":
    main(sys.argv[1:])
