#!/usr/bin/env python3
"""Compiles every source file that uses the annotated mutexes (core/mutex.h)
with clang's thread-safety analysis, warnings as errors.

Our builds use GCC, which ignores the annotations; this check makes them
count. It takes the compile commands of a configured build directory
(default build/release) and only checks syntax, so it takes seconds.

  scripts/check_thread_safety.py [build-dir]
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'#include\s+"([^"]+)"')


def includes_mutex(path, headers_seen):
    """Whether `path` includes core/mutex.h, directly or through our headers."""
    if path in headers_seen:
        return headers_seen[path]
    headers_seen[path] = False
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return False
    found = False
    for inc in INCLUDE.findall(text):
        if inc == "core/mutex.h":
            found = True
            break
        header = os.path.join(ROOT, "src", inc)
        if os.path.isfile(header) and includes_mutex(header, headers_seen):
            found = True
            break
    headers_seen[path] = found
    return found


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release")
    db_path = os.path.join(build, "compile_commands.json")
    if not os.path.isfile(db_path):
        sys.exit(f"check_thread_safety: {db_path} is missing; configure the build first")
    clang = shutil.which("clang++")
    if clang is None:
        sys.exit("check_thread_safety: clang++ is missing (scripts/setup.sh installs it)")
    with open(db_path, encoding="utf-8") as f:
        entries = json.load(f)
    seen = {}
    checked = 0
    failed = 0
    for e in entries:
        src = e["file"]
        if not src.startswith(os.path.join(ROOT, "src")) or not includes_mutex(src, seen):
            continue
        args = shlex.split(e["command"])[1:]
        keep = []
        skip_next = False
        for a in args:
            if skip_next:
                skip_next = False
                continue
            if a in ("-o", "-c"):
                skip_next = a == "-o"
                continue
            if a == src:
                continue
            keep.append(a)
        cmd = [clang, "-fsyntax-only", "-Wno-unknown-warning-option", "-Wthread-safety",
               "-Werror=thread-safety", *keep, src]
        r = subprocess.run(cmd, cwd=e["directory"], capture_output=True, text=True)
        checked += 1
        if r.returncode != 0:
            failed += 1
            sys.stderr.write(r.stderr)
    if failed:
        sys.exit(f"check_thread_safety: {failed} of {checked} files break the lock annotations")
    print(f"check_thread_safety: {checked} files keep their lock annotations")


if __name__ == "__main__":
    main()
