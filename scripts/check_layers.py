#!/usr/bin/env python3
"""Checks that the code keeps to its layers (scripts/layers.txt).

Each folder of the layer table is one module: a source belongs to the
deepest folder of the table that holds it. A module may include the headers
of, and link, only its own folder and the modules of earlier layers; the
folders of one layer (the JIT's back ends) never see each other. A `detail/`
folder, and a header named `*_internal.hpp`, are private to the module
holding them. The dependencies read are the `#include` lines of core/, jit/
and python/ that name a header of theirs and, in each module's
CMakeLists.txt, the DEPENDS of `corvesta_module` and the targets of
`target_link_libraries`; a link to the root's aggregate `corvesta_core`
(every `corvesta_module` target) is a link to each of its modules, so only
a module above all of them may take it. (core/CMakeLists.txt and
jit/CMakeLists.txt add their modules in the table's order, read from the
table itself.)

A header the table's [restricted] section names is its module's to share
with the modules of its line only: an include of it from any other module
breaks the rules, even from one above. The tests are not checked, so they
may include any header.

Every dependency that breaks a rule and is not one of the table's known
exceptions is printed, one a line, and the check fails; so does a known
exception that no longer occurs (delete it from the table), a restricted
header that no longer exists and a module a restricted header's line names
that no longer includes it (delete both from their line).

    python3 scripts/check_layers.py [source root]
"""

import os
import re
import sys

_INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
_SOURCE_ENDINGS = (".hpp", ".cpp", ".h", ".c", ".inc", ".hpp.in")
_ROOTS = ("core", "jit", "python")
_MODULE_CALL = re.compile(r"\bcorvesta_module\s*\(([^)]*)\)", re.S)
_LINK_CALL = re.compile(r"\btarget_link_libraries\s*\(\s*([\w:]+)([^)]*)\)", re.S)
_ADD_LIBRARY = re.compile(r"\b(?:add_library|Python_add_library)\s*\(\s*([\w:]+)")
# The root's link target that aggregates every corvesta_module target.
_AGGREGATE = "corvesta_core"
_CMAKE_WORDS = {"NAME", "SOURCES", "DEPENDS", "PUBLIC_DEPENDS", "PUBLIC", "PRIVATE", "INTERFACE"}


def read_table(path):
    """The layers (lists of folders, lowest first), the known exceptions
    ({(from, to, what): why}) and the restricted headers ({header: modules
    that may include it besides its own}) of the layer table."""
    layers, exceptions, restricted, seen = [], {}, {}, set()
    section = "layers"
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line in ("[exceptions]", "[restricted]"):
                section = line[1:-1]
                continue
            if section == "layers":
                folders = line.split()
                for folder in folders:
                    if folder in seen:
                        raise ValueError(f"{path}:{number}: {folder} is listed twice")
                    seen.add(folder)
                layers.append(folders)
                continue
            if section == "restricted":
                m = re.fullmatch(r"(\S+):((?:\s+\S+)+)", line)
                if not m:
                    raise ValueError(f"{path}:{number}: a restricted header reads 'HEADER: MODULE...'")
                header, modules = m.group(1), m.group(2).split()
                if header in restricted:
                    raise ValueError(f"{path}:{number}: {header} is listed twice")
                for module in modules:
                    if module not in seen:
                        raise ValueError(f"{path}:{number}: {module} is no module of the table")
                restricted[header] = set(modules)
                continue
            m = re.fullmatch(r"(\S+)\s+->\s+(\S+)\s+(include|link|private)\s*:\s*(.+)", line)
            if not m:
                raise ValueError(f"{path}:{number}: an exception reads 'FROM -> TO include|link|private: why'")
            exceptions[(m.group(1), m.group(2), m.group(3))] = m.group(4)
    return layers, exceptions, restricted


def owner(path, folders):
    """The module folder of a source path: the deepest table folder holding it."""
    parts = path.split("/")
    for n in range(len(parts) - 1, 0, -1):
        folder = "/".join(parts[:n])
        if folder in folders:
            return folder
    return None


def sources(root):
    for top in _ROOTS:
        for directory, subdirs, files in os.walk(os.path.join(root, top)):
            subdirs.sort()
            for name in sorted(files):
                if name.endswith(_SOURCE_ENDINGS):
                    yield os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")


def private_folder(header, folders):
    """The folder a private header belongs to: the one holding the `detail/`
    folder it is in, or the module of a `*_internal.hpp` header."""
    parts = header.split("/")
    if "detail" in parts[:-1]:
        return "/".join(parts[:parts.index("detail")])
    if parts[-1].endswith("_internal.hpp"):
        return owner(header, folders)
    return None


def rooted(root, path, written):
    """The include as a path from the source root, or None outside core/, jit/ and python/.

    An include written relative to the including file (or with "..") names the
    same header the compiler finds, so it is held to the same rules.
    """
    roots = tuple(t + "/" for t in _ROOTS)
    if written.startswith(roots) and ".." not in written.split("/"):
        return written
    beside = os.path.normpath(os.path.join(os.path.dirname(path), written))
    if not beside.startswith("..") and os.path.exists(os.path.join(root, beside)):
        return beside if beside.startswith(roots) else None
    normal = os.path.normpath(written)
    return normal if normal.startswith(roots) else None


def includes(root, folders, restricted):
    """(from, to, what, where) for every include of a module's header by
    another module; for a restricted header, `to` is the header itself."""
    for path in sources(root):
        source = owner(path, folders)
        if source is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = _INCLUDE.match(line)
                if not m:
                    continue
                header = rooted(root, path, m.group(1))
                if header is None:
                    continue
                target = owner(header, folders)
                where = f"{path}:{number}: {header}"
                private = private_folder(header, folders)
                # A module's own detail/ headers, and those of its folder's
                # parent when it is a subfolder without a module of its own.
                if private is not None and owner(private + "/x", folders) != source:
                    yield source, private, "private", where
                if target is not None and target != source:
                    yield source, target, "include", where
                    if header in restricted:
                        yield source, header, "restricted", where


def cmake_edges(root, folders):
    """(from, to, "link", where) for every link of a core, JIT or Python target to another."""
    calls, target_folder, modules = [], {}, set()
    for folder in sorted(folders):
        path = os.path.join(root, folder, "CMakeLists.txt")
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for m in _MODULE_CALL.finditer(text):
            words = m.group(1).split()
            name = words[words.index("NAME") + 1]
            target_folder[name] = folder
            modules.add(folder)
            deps, taking = [], False
            for word in words:
                if word in _CMAKE_WORDS:
                    taking = word in ("DEPENDS", "PUBLIC_DEPENDS")
                elif taking:
                    deps.append(word)
            calls.append((folder, name, deps))
        for m in _ADD_LIBRARY.finditer(text):
            target_folder[m.group(1)] = folder
        for m in _LINK_CALL.finditer(text):
            calls.append((folder, m.group(1), [w for w in m.group(2).split() if w not in _CMAKE_WORDS]))
    # The aggregate's highest module stands for all of them: the link is
    # sound only when that one is below the linking module.
    highest = max(modules, key=lambda f: (folders[f], f), default=None)
    for folder, name, deps in calls:
        for dep in deps:
            if dep == _AGGREGATE and highest is not None:
                where = f"{folder}/CMakeLists.txt: {name} links {dep}, every module up to {highest}"
                yield folder, highest, "link", where
                continue
            target = target_folder.get(dep)
            if target is not None and target != folder:
                yield folder, target, "link", f"{folder}/CMakeLists.txt: {name} links {dep}"


def check(root, table_path):
    layers, exceptions, restricted = read_table(table_path)
    layer_of = {folder: i for i, layer in enumerate(layers) for folder in layer}
    errors = []
    for top in _ROOTS:
        for directory, subdirs, files in os.walk(os.path.join(root, top)):
            subdirs[:] = [s for s in subdirs if s != "detail"]
            folder = os.path.relpath(directory, root).replace(os.sep, "/")
            if "CMakeLists.txt" in files and folder not in layer_of and folder not in _ROOTS:
                errors.append(f"{folder}: a module missing from scripts/layers.txt")
    used, shared = set(), set()
    for source, target, what, where in [*includes(root, layer_of, restricted), *cmake_edges(root, layer_of)]:
        if what == "private":
            broken = True
            rule = f"a private header of {target}"
        elif what == "restricted":
            shared.add((target, source))
            broken = source not in restricted[target]
            rule = f"a restricted header of {owner(target, layer_of)}"
        else:
            broken = layer_of[target] >= layer_of[source]
            rule = f"{target} is not below {source}"
        if not broken:
            continue
        key = (source, target, what)
        if key in exceptions:
            used.add(key)
            continue
        errors.append(f"{where}  ({rule})")
    for key in sorted(set(exceptions) - used):
        errors.append(f"scripts/layers.txt: the exception {key[0]} -> {key[1]} {key[2]} no longer occurs")
    for header in sorted(restricted):
        if not os.path.exists(os.path.join(root, header)):
            errors.append(f"scripts/layers.txt: the restricted header {header} no longer exists")
            continue
        for module in sorted(restricted[header]):
            if (header, module) not in shared:
                errors.append(f"scripts/layers.txt: {module} no longer includes the restricted header {header}")
    return errors


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    table = os.path.join(root, "scripts", "layers.txt")
    try:
        errors = check(root, table)
    except (OSError, ValueError) as e:
        print(f"check_layers: {e}")
        return 1
    for error in errors:
        print(error)
    if errors:
        print(f"check_layers: {len(errors)} dependencies break the layers of scripts/layers.txt")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
