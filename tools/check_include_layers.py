#!/usr/bin/env python3
"""Fails when a library's source includes a header that lies above it or beside it.

    tools/check_include_layers.py [SOURCE_DIR]

Each row of LAYERS names a source folder and the folders it builds on directly; a folder may include
its own headers and those of every folder below it (the rows are followed down). A file belongs to the
longest folder of the table that holds it; so does an included header. The test programs, the tools,
the fuzz targets and the benchmarks sit on top and are not checked. A source file in a folder the
table does not name fails too, so a new library gets its row before its first include.
Prints one line per offending include and exits 1; exits 0 when every include points down.
"""
import os
import re
import sys

# folder: the folders directly below it.
LAYERS = {
    "platform": [],
    "crypto": [],
    "common": ["platform"],
    "observation": ["common"],
    "modules": ["crypto", "common"],
    "driver/core": ["common"],
    "driver/profiles": ["common"],
    "driver/bridge": ["driver/core"],
    "driver/stagebox": ["driver/core", "driver/profiles"],
    "driver/plugin": ["driver/stagebox", "driver/bridge"],
    "driver": ["driver/plugin"],
    "panel/sources": ["observation"],
    "panel/diagnostics": ["panel/sources"],
    "panel/flash": ["panel/sources", "modules"],
    "panel/modules": ["panel/flash"],
    "panel/app": ["panel/diagnostics", "panel/modules"],
    "panel": ["panel/app"],
    "cli/commands": ["observation"],
    "cli/dashboard": ["cli/commands"],
    "cli/bundle": ["cli/commands", "crypto"],
    "cli/inspect": ["cli/bundle"],
    "cli": ["cli/dashboard", "cli/inspect"],
}

# Folders above every library, and folders that hold no C or C++ sources of a library.
UNCHECKED = {"tests", "tools", "fuzz", "bench", "docs", "ui", "cmake"}

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def below(folder):
    """The folder and every folder under it in LAYERS."""
    seen = set()
    stack = [folder]
    while stack:
        f = stack.pop()
        if f not in seen:
            seen.add(f)
            stack.extend(LAYERS[f])
    return seen


def owner(path):
    """The longest folder of LAYERS that holds the path, or None."""
    best = None
    for folder in LAYERS:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    faults = []
    for top in sorted(os.listdir(root)):
        if top.startswith(".") or top.startswith("build") or top in UNCHECKED:
            continue
        if not os.path.isdir(os.path.join(root, top)):
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                folder = owner(rel)
                if folder is None:
                    faults.append(f"{rel}: its folder has no row in the layer table")
                    continue
                allowed = below(folder)
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for number, line in enumerate(text.splitlines(), 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    target_folder = owner(target)
                    if target_folder is None:
                        if "/" in target:
                            faults.append(f"{rel}:{number}: includes \"{target}\", outside every library")
                        continue
                    if target_folder not in allowed:
                        faults.append(f"{rel}:{number}: {folder} includes \"{target}\" of {target_folder}, "
                                      f"which is not below it")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) point up or sideways; allowed: each folder and the folders below it "
              f"in tools/check_include_layers.py")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
