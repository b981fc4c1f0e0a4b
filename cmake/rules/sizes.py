"""sizes.py ROOT [LIMIT]: the house keeps every source file at LIMIT lines (700) or fewer.

Fails naming each file of the one source list (sources.py: C and C++ of any
extension, Python, CMake, make and shell) that is longer, and every symbolic
link in the tree. Lines end at \\r\\n, \\r or \\n, so a file written with
old Mac line ends counts as many lines as it shows. Run by the ctest
size.files_stay_short.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sources import count_lines, sources  # noqa: E402


def oversized(root, limit=700):
    """(count of files read, faults)."""
    picked, faults = sources(root)
    for rel, _ in picked:
        with open(os.path.join(root, rel), "rb") as f:
            lines = count_lines(f.read())
        if lines > limit:
            faults.append(f"{rel}: {lines} lines")
    return len(picked), faults


def main(argv):
    if len(argv) not in (1, 2):
        sys.exit("usage: sizes.py ROOT [LIMIT]")
    limit = int(argv[1]) if len(argv) == 2 else 700
    count, faults = oversized(argv[0], limit)
    if count == 0:
        print(f"No source files found under {argv[0]}")
        return 1
    if faults:
        print(f"Files over {limit} lines (split them by concern), or not to be counted:\n  " + "\n  ".join(faults))
        return 1
    print(f"{count} source files, none over {limit} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
