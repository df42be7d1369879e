#!/usr/bin/env python3
"""Refuses VELTO_TRY and VELTO_TRY_CONTEXT inside a braced initialiser or as a later argument.

`{VELTO_TRY(a), VELTO_TRY(b)}` or `f(x, VELTO_TRY(b))` returns from the middle of building a
value: what the initialiser or the call already built (a string, a vector) is never destroyed
and leaks. Bind the result to a local first, then build:

    auto id = VELTO_TRY(row.text(0));
    auto flag = VELTO_TRY(row.integer(1));
    pending.push_back({std::move(id), flag != 0});

Checks every C++ file of the source tree (the files git tracks when the tree is a checkout git
can read, else every such file outside build/ and node_modules/), or the files named on the
command line; prints each place and exits 1 when it finds one. A statement of its own inside a block (`{ VELTO_TRY(x); }`) is
fine.
"""

import re
import subprocess
import sys
from pathlib import Path

MACRO = re.compile(r"\bVELTO_TRY(?:_CONTEXT)?\s*\(")
SKIPPED_PARTS = {"third_party", "node_modules", "generated"}


def blank_comments_and_literals(text: str) -> str:
    """The text with comments, string and character literals turned into spaces (newlines kept)."""
    out = []
    i = 0
    n = len(text)

    def blank(segment: str) -> str:
        return "".join("\n" if c == "\n" else " " for c in segment)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(blank(text[i:end]))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(blank(text[i:end]))
            i = end
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append(blank(text[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + blank(text[i + 1:j]) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def closing_paren(text: str, open_index: int) -> int:
    depth = 0
    for j in range(open_index, len(text)):
        if text[j] == "(":
            depth += 1
        elif text[j] == ")":
            depth -= 1
            if depth == 0:
                return j
    return len(text) - 1


def findings(path: Path):
    try:
        text = blank_comments_and_literals(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError):
        return
    for match in MACRO.finditer(text):
        before = text[:match.start()].rstrip()
        if not before or before[-1] not in "{,":
            continue
        if before[-1] == "{":
            after = text[closing_paren(text, match.end() - 1) + 1:].lstrip()
            if after.startswith(";"):
                continue  # a statement of its own in a block
        line = text.count("\n", 0, match.start()) + 1
        kind = "in a braced initialiser" if before[-1] == "{" else "after a comma"
        yield line, kind


SUFFIXES = {".cpp", ".cc", ".h", ".hpp"}


def git_listed_sources():
    """The C++ files git tracks, or None when this is no checkout git can read (an exported
    tree, or one owned by another user, which git refuses)."""
    try:
        listed = subprocess.run(
            ["git", "ls-files", "-z", "--", "*.cpp", "*.cc", "*.h", "*.hpp", "*.h.in"],
            check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return [Path(name) for name in filter(None, listed.split("\0"))]


def walked_sources():
    for path in sorted(Path(".").rglob("*")):
        if path.parts and path.parts[0] in {"build", ".git"}:
            continue
        if path.is_file() and (path.suffix in SUFFIXES or path.name.endswith(".h.in")):
            yield path


def tracked_sources():
    listed = git_listed_sources()
    for path in listed if listed is not None else walked_sources():
        if SKIPPED_PARTS.isdisjoint(path.parts):
            yield path


def main() -> int:
    paths = [Path(p) for p in sys.argv[1:]] or list(tracked_sources())
    found = 0
    for path in paths:
        for line, kind in findings(path):
            print(f"{path}:{line}: VELTO_TRY {kind}: bind its result to a local first "
                  "(what is already built would leak when it returns)")
            found += 1
    if found:
        print(f"check-try: {found} place(s) to mend; see the comment at VELTO_TRY in "
              "drive-core/base/error.h", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
