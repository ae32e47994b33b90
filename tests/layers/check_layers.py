#!/usr/bin/env python3
"""Fails when a file in src/ includes a header from a layer above its own.

The layer order is the fenced ```layers block of src/README.md, bottom layer
first, one layer per line. An entry ending in "/" is a folder (its subfolders
share its layer unless a longer entry names them); any other entry is a
pattern for files at the root of src/. Every source file in src/ must fall
under some entry, so a new folder cannot slip past the check unlisted.

Only includes that resolve to a file in src/ count: system, third-party and
public headers (include/quarn/) are outside the stack. A quoted include is
looked up beside the including file first, then in src/, as the compiler
does with the core's include path.

Usage: check_layers.py SRC_DIR   (exit 0: clean, 1: violations, 2: bad list)
"""

from __future__ import annotations

import fnmatch
import re
import sys
from dataclasses import dataclass
from pathlib import Path

SOURCE_SUFFIXES = {".h", ".hpp", ".cc", ".cpp", ".c", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
LAYER_BLOCK = re.compile(r"^```layers[ \t]*\n(.*?)^```", re.MULTILINE | re.DOTALL)


class LayerListError(Exception):
    pass


@dataclass(frozen=True)
class Layers:
    lines: list[list[str]]  # entries of each layer, bottom layer first

    def name(self, index: int) -> str:
        return " ".join(self.lines[index])

    def of(self, rel: str) -> int | None:
        """The layer of a path relative to src/, or None when no entry covers it."""
        if "/" not in rel:
            for index, entries in enumerate(self.lines):
                if any(not e.endswith("/") and fnmatch.fnmatchcase(rel, e) for e in entries):
                    return index
            return None
        best, best_len = None, -1
        for index, entries in enumerate(self.lines):
            for e in entries:
                if e.endswith("/") and rel.startswith(e) and len(e) > best_len:
                    best, best_len = index, len(e)
        return best


def read_layers(readme: Path) -> Layers:
    try:
        text = readme.read_text(encoding="utf-8")
    except OSError as e:
        raise LayerListError(f"{readme}: cannot read the layer list: {e.strerror}") from e
    match = LAYER_BLOCK.search(text)
    if match is None:
        raise LayerListError(f"{readme}: no ```layers block")
    lines = [line.split() for line in match.group(1).splitlines() if line.strip()]
    if not lines:
        raise LayerListError(f"{readme}: the ```layers block is empty")
    seen: set[str] = set()
    for entries in lines:
        for e in entries:
            if e in seen:
                raise LayerListError(f"{readme}: '{e}' is listed twice")
            if not e.endswith("/") and "/" in e:
                raise LayerListError(
                    f"{readme}: '{e}' is neither a folder (ending in /) nor a root-file pattern")
            seen.add(e)
    return Layers(lines)


def resolve(src: Path, including: Path, quote: str, target: str) -> str | None:
    """The included file as a path relative to src/, or None when it lies outside src/."""
    candidates = [including.parent / target] if quote == '"' else []
    candidates.append(src / target)
    for candidate in candidates:
        if candidate.is_file():
            try:
                return candidate.resolve().relative_to(src.resolve()).as_posix()
            except ValueError:
                return None
    return None


def check(src: Path) -> tuple[list[str], list[str]]:
    """Every upward include and every source file no layer covers, as report lines."""
    layers = read_layers(src / "README.md")
    upward: list[str] = []
    unlisted: list[str] = []
    for path in sorted(p for p in src.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES):
        rel = path.relative_to(src).as_posix()
        own = layers.of(rel)
        if own is None:
            unlisted.append(f"src/{rel}: no line of the layer list covers it")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), start=1):
            match = INCLUDE.match(line)
            if match is None:
                continue
            target = resolve(src, path, match.group(1), match.group(2))
            if target is None:
                continue
            theirs = layers.of(target)
            if theirs is None or theirs <= own:
                continue  # an unlisted target is reported as a file of its own
            upward.append(
                f"src/{rel}:{number} -> {target}  "
                f"(layer {own + 1} '{layers.name(own)}' includes layer {theirs + 1} "
                f"'{layers.name(theirs)}')")
    return upward, unlisted


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    src = Path(argv[1])
    try:
        upward, unlisted = check(src)
    except LayerListError as e:
        print(e, file=sys.stderr)
        return 2
    for line in upward + unlisted:
        print(line)
    if upward or unlisted:
        print(f"{len(upward)} upward include(s), {len(unlisted)} file(s) outside the layer list "
              f"(order: {src / 'README.md'})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
