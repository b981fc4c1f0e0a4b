"""The tree's source files: the one list the house rules read.

The size, include, GIL and format checks all take their files from here, so
that no kind of file escapes one of them for a spelling of its name. A file
of the tree is one of:

- C or C++ (`cxx`): every extension compilers and editors take for a source,
  a header or a piece a header includes (.inl, .tpp, .ipp and the like);
- Python (`py`), CMake (`cmake`: *.cmake and CMakeLists.txt), make
  (`make`: Makefile, *.mk) or a shell script (`shell`: any other file whose
  first line is a `#!`);
- anything else (documents, patches, settings), which no rule reads.

The files are those git tracks or would add (new and not ignored); outside a
checkout, every file under the root. A symbolic link in the tree is refused:
a folder reached through one would be judged as the folder it sits in, and
a file through one would be counted where it is not. The include check also
refuses a file a compile opens that is of no kind above (a header named
*.def, say): the kinds list cannot be escaped by a new extension.

Run as a program: `sources.py ROOT [--kind cxx,py,...] [-0]` prints the
files of those kinds (all kinds when none is given), one a line or
NUL-separated; it fails naming every symbolic link.
"""
import os
import subprocess
import sys

CXX_SUFFIXES = frozenset((".c", ".cc", ".cpp", ".cxx", ".c++", ".cp", ".h", ".hh", ".hpp", ".hxx", ".h++", ".inc",
                          ".inl", ".ipp", ".tpp", ".tcc", ".txx", ".ixx", ".cppm", ".ccm", ".cxxm", ".c++m", ".mpp"))
KINDS = ("cxx", "py", "cmake", "make", "shell")


def kind_of(root, rel):
    """The kind of the file rel (relative to root), or None for one no rule reads."""
    name = os.path.basename(rel)
    suffix = os.path.splitext(name)[1].lower()
    if suffix in CXX_SUFFIXES:
        return "cxx"
    if suffix in (".py", ".pyi"):
        return "py"
    if suffix == ".cmake" or name == "CMakeLists.txt":
        return "cmake"
    if name in ("Makefile", "GNUmakefile", "makefile") or suffix == ".mk":
        return "make"
    if suffix == "":
        try:
            with open(os.path.join(root, rel), "rb") as f:
                if f.read(2) == b"#!":
                    return "shell"
        except OSError:
            return None
    return None


def _git_listing(root):
    """The files git tracks or would add under root when root is a checkout's top; None otherwise."""
    try:
        top = subprocess.run(["git", "-C", root, "rev-parse", "--show-toplevel"], capture_output=True, text=True,
                             check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    if not top or os.path.realpath(top) != os.path.realpath(root):
        return None
    out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                         capture_output=True, check=True).stdout
    return sorted(set(p for p in out.decode("utf-8", "surrogateescape").split("\0") if p))


def _walk(root):
    files = []
    for top, dirs, names in os.walk(root):
        # A symbolic link to a folder is listed, not entered.
        for d in list(dirs):
            if os.path.islink(os.path.join(top, d)):
                names.append(d)
                dirs.remove(d)
        for name in names:
            files.append(os.path.relpath(os.path.join(top, name), root))
    return sorted(files)


def tree_files(root):
    """(files, faults): every file of the tree, and a fault for each symbolic link."""
    listing = _git_listing(root)
    files = listing if listing is not None else _walk(root)
    kept, faults = [], []
    for rel in files:
        path = os.path.join(root, rel)
        if os.path.islink(path):
            faults.append(f"{rel}: a symbolic link in the tree (a folder or file is judged where it lies: "
                          "move or copy what it points to)")
        elif os.path.isfile(path):
            kept.append(rel)
    return kept, faults


def sources(root, kinds=KINDS):
    """(files, faults): the files of the given kinds as (rel, kind), and the symbolic links refused."""
    files, faults = tree_files(root)
    picked = []
    for rel in files:
        kind = kind_of(root, rel)
        if kind in kinds:
            picked.append((rel, kind))
    return picked, faults


def count_lines(data):
    """Lines of a file's bytes: a line ends at \\r\\n, \\r or \\n, and a last line without an end counts."""
    pairs = data.count(b"\r\n")
    breaks = data.count(b"\r") + data.count(b"\n") - pairs
    if data and not data.endswith((b"\n", b"\r")):
        breaks += 1
    return breaks


def main(argv):
    args = list(argv)
    nul = "-0" in args
    if nul:
        args.remove("-0")
    kinds = KINDS
    if "--kind" in args:
        at = args.index("--kind")
        kinds = tuple(args[at + 1].split(","))
        del args[at:at + 2]
        unknown = [k for k in kinds if k not in KINDS]
        if unknown:
            sys.exit(f"sources.py: unknown kind(s) {', '.join(unknown)}; the kinds are {', '.join(KINDS)}")
    if len(args) != 1:
        sys.exit("usage: sources.py ROOT [--kind cxx,py,cmake,make,shell] [-0]")
    picked, faults = sources(args[0], kinds)
    end = "\0" if nul else "\n"
    sys.stdout.write("".join(rel + end for rel, _ in picked))
    if faults:
        sys.stderr.write("\n".join(faults) + "\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
