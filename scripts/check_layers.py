#!/usr/bin/env python3
"""Checks the module layering of src/ against the CMake files.

Two rules, both derived from the CMakeLists.txt files under src/ (no list of
modules lives here):

1. Every `#include "..."` of a file under src/ names a header of the file's
   own target or of a target it depends on, directly or through the public
   dependencies of its dependencies. An include that compiles only because
   every target sees all of src/ is reported.
2. Every dependency of a library on another library of src/ goes down or
   sideways in the layer order of scripts/layers.txt and breaks none of its
   "forbid" rules, and no library outside a testing/ directory depends on a
   test fixture of one. Tests are exempt from this rule (they may use any fixture),
   not from the first.

A file belongs to the target whose SRCS list it (relative to the
CMakeLists.txt that declares the target). A header no target lists belongs
to the target of its directory (the nearest one with a CMakeLists.txt) that
compiles the .cc of the same name; failing that, to the lowest target of the
directory that may include everything the header includes.

Exit status 0 when the tree is clean, 1 with one line per fault otherwise.
"""

import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SRC = os.path.join(ROOT, "src")
LAYERS = os.path.join(ROOT, "scripts", "layers.txt")

SOURCE_EXT = (".h", ".cc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CALL_RE = re.compile(r"\b(vt_library|vt_test|vt_fuzz|vt_bench|add_library|add_executable|"
                     r"target_link_libraries)\s*\(", re.I)
KEYWORDS = {"SRCS", "DEPS", "PRIVATE_DEPS", "LABELS", "CORPUS", "PUBLIC", "PRIVATE",
            "INTERFACE", "STATIC", "SHARED", "OBJECT"}


class Target:
    def __init__(self, name, directory, kind):
        self.name = name
        self.dir = directory  # relative to src/
        self.kind = kind      # "lib", "test" or "exe"
        self.srcs = []
        self.public = []
        self.private = []

    def all_deps(self):
        return self.public + self.private


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def call_args(text, start):
    depth, i = 1, start
    while i < len(text) and depth:
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
        i += 1
    return text[start:i - 1].split()


def parse_cmake():
    targets = {}
    for dirpath, _, files in os.walk(SRC):
        if "CMakeLists.txt" not in files:
            continue
        rel = os.path.relpath(dirpath, SRC)
        rel = "" if rel == "." else rel
        with open(os.path.join(dirpath, "CMakeLists.txt")) as f:
            text = strip_comments(f.read())
        for m in CALL_RE.finditer(text):
            cmd = m.group(1).lower()
            args = call_args(text, m.end())
            if not args:
                continue
            name = args[0]
            if cmd == "target_link_libraries":
                t = targets.get(name)
                if t is None:
                    continue
                section = "public" if t.kind == "lib" else "private"
                for a in args[1:]:
                    if a in ("PUBLIC", "INTERFACE"):
                        section = "public"
                    elif a == "PRIVATE":
                        section = "private"
                    else:
                        getattr(t, section).append(a)
                continue
            kind = {"vt_library": "lib", "add_library": "lib"}.get(cmd, "exe")
            if cmd == "vt_test":
                kind = "test"
            t = Target(name, rel, kind)
            section = "srcs"
            for a in args[1:]:
                if a in KEYWORDS:
                    section = {"SRCS": "srcs", "DEPS": "public", "PRIVATE_DEPS": "private",
                               "LABELS": None, "CORPUS": None}.get(a, "srcs")
                    continue
                if section is None or "$" in a:
                    continue
                if section == "public" and kind != "lib":
                    section = "private"
                getattr(t, section).append(a)
            targets[name] = t
    return targets


def read_layers():
    layers, forbids = {}, []
    rank = 0
    with open(LAYERS) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if line[0] == "forbid":
                forbids.append((line[1], line[2]))
                continue
            for d in line:
                layers[d] = rank
            rank += 1
    return layers, forbids


def under(path, prefix):
    return path == prefix or path.startswith(prefix + "/")


def layer_of(directory, layers):
    best = None
    for d, rank in layers.items():
        if under(directory, d) and (best is None or len(d) > len(best[0])):
            best = (d, rank)
    return best


def closure(targets, name, include_private):
    """The targets whose headers `name`'s own files may include."""
    seen = {name}
    t = targets[name]
    stack = [d for d in (t.all_deps() if include_private else t.public) if d in targets]
    while stack:
        d = stack.pop()
        if d in seen:
            continue
        seen.add(d)
        stack.extend(x for x in targets[d].public if x in targets)
    return seen


def main():
    targets = parse_cmake()
    layers, forbids = read_layers()
    faults = []

    # Directories with targets, and the owner of every listed file.
    dirs = {}
    owner = {}
    for t in targets.values():
        dirs.setdefault(t.dir, []).append(t.name)
        for s in t.srcs:
            owner[os.path.normpath(os.path.join(t.dir, s))] = t.name

    files = []
    for dirpath, _, names in os.walk(SRC):
        for n in names:
            if n.endswith(SOURCE_EXT):
                files.append(os.path.relpath(os.path.join(dirpath, n), SRC))
    includes = {}
    for f in files:
        with open(os.path.join(SRC, f), errors="replace") as fh:
            includes[f] = INCLUDE_RE.findall(fh.read())

    def module_dir(path):
        d = os.path.dirname(path)
        while d and d not in dirs:
            d = os.path.dirname(d)
        return d if d in dirs else None

    lib_order = {}  # position of a library among its directory's: lower = fewer deps
    for d, names in dirs.items():
        for n in names:
            lib_order[n] = len(closure(targets, n, True) & set(names))

    def resolve(inc):
        """The target that owns an included path, or None for a foreign one."""
        if inc in owner:
            return owner[inc]
        if inc in header_owner:
            return header_owner[inc]
        if os.path.exists(os.path.join(SRC, inc)) or "/" in inc:
            d = module_dir(inc)
            if d is not None and d != "":
                libs = [n for n in dirs[d] if targets[n].kind == "lib"]
                if len(libs) == 1:
                    return libs[0]
        return None

    # Headers nobody lists: the .cc of the same stem, else the lowest library
    # of the directory that may include what the header includes.
    header_owner = {}
    pending = sorted(f for f in files if f not in owner)
    for f in pending:
        stem = os.path.splitext(f)[0]
        if stem + ".cc" in owner:
            header_owner[f] = owner[stem + ".cc"]
    for _ in range(3):  # headers including headers settle in a few rounds
        for f in pending:
            if f in header_owner and owner.get(os.path.splitext(f)[0] + ".cc"):
                continue
            d = module_dir(f)
            if d is None:
                continue
            libs = sorted((n for n in dirs[d] if targets[n].kind == "lib"), key=lib_order.get)
            chosen = libs[-1] if libs else None
            for n in libs:
                allowed = closure(targets, n, True)
                if all(resolve(i) in (None,) or resolve(i) in allowed for i in includes[f]):
                    chosen = n
                    break
            if chosen:
                header_owner[f] = chosen

    # Rule 1: includes.
    for f in sorted(files):
        t = owner.get(f) or header_owner.get(f)
        if t is None:
            continue
        allowed = closure(targets, t, True)
        for inc in includes[f]:
            o = resolve(inc)
            if o is not None and o not in allowed:
                faults.append(f"src/{f}: includes \"{inc}\" of {o}, not a dependency of {t}")

    # Rule 2: layers.
    for t in sorted(targets.values(), key=lambda t: t.name):
        if t.kind == "test":
            continue
        mine = layer_of(t.dir, layers)
        if mine is None:
            faults.append(f"src/{t.dir}: module {t.name} is in no layer of scripts/layers.txt")
            continue
        for d in t.all_deps():
            if d not in targets:
                continue
            theirs = layer_of(targets[d].dir, layers)
            if theirs is not None and theirs[1] > mine[1]:
                faults.append(f"{t.name} (src/{t.dir}, layer {mine[0]}) depends on {d} "
                              f"(src/{targets[d].dir}, higher layer {theirs[0]})")
            if "testing" in targets[d].dir.split("/") and "testing" not in t.dir.split("/"):
                faults.append(f"{t.name} (src/{t.dir}) depends on the test fixture {d}")
            for a, b in forbids:
                if under(t.dir, a) and under(targets[d].dir, b):
                    faults.append(f"{t.name} (src/{t.dir}) depends on {d} (src/{targets[d].dir}):"
                                  f" forbidden ({a} must not use {b})")

    for line in faults:
        print(line)
    if faults:
        print(f"check_layers: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    print(f"check_layers: {len(files)} files of {len(targets)} targets follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
