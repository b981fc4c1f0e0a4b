"""The compiler launcher of every build: compiles, and keeps what the compiler saw.

    record.py --root=<source root> [--gil] [--release-only] -- [ccache] <compiler> <arguments...>

Runs the compile (through ccache when given) with -H added, so that the
compiler prints every file it opens, nested under the file that included it
(Clang also prints the includes it skips as already included:
-fshow-skipped-includes). ccache keeps that output with the object and gives
it back on a hit. The tree goes to <object>.tree; every other line of the
compiler's error output passes through. The include check
(cmake/rules/check.py) judges those trees: what it reads is what the build
compiled, in this configuration, with its flags, its macros and the
third-party headers it found.

--gil: also preprocesses the unit (-E, nothing cached) and writes
<object>.gil, the uses of the module's GIL helpers in each file of the tree
as the compiler expanded them (a macro, a token pasted or spliced, a
parenthesised name: each counted where it lands).

--release-only: when the unit is compiled with NDEBUG, also preprocesses it
twice more (directives only), as compiled and without NDEBUG and
optimisation, and writes <object>.release: the lines of the tree compiled
only in the release build, which no sanitizer build (Debug) runs.

A compile that fails leaves no record. The exit status is the compile's.
"""
import json
import os
import re
import subprocess
import sys

_DEPTH = re.compile(r"^(\.+) (.+)$")
_GUARDS = "Multiple include guards may be useful for:"
# The module's GIL helpers, as the GIL check counts them.
_WATCHED = ("without_gil", "without_gil_if_held", "call_interruptibly", "wait_without_gil_interruptibly",
            "GilRelease")


def split_command(argv):
    """(options, command): the launcher's options and the compile command after --."""
    at = argv.index("--")
    return argv[:at], argv[at + 1:]


def compiler_of(command):
    """The index of the compiler in command (past a ccache)."""
    first = os.path.basename(command[0])
    return 1 if first.startswith("ccache") else 0


def value_of(args, flag):
    for i, a in enumerate(args[:-1]):
        if a == flag:
            return args[i + 1]
    return None


def defines_ndebug(args):
    """Whether the compile defines NDEBUG (-DNDEBUG, -DNDEBUG=..., -D NDEBUG)."""
    for i, a in enumerate(args):
        name = a[2:] if a.startswith("-D") and len(a) > 2 else (args[i + 1] if a == "-D" and i + 1 < len(args) else "")
        if name.split("=")[0] == "NDEBUG":
            return True
    return False


def preprocessing(args):
    """The compile's arguments (compiler first) turned into a preprocessing to stdout."""
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD", "-H", "-fshow-skipped-includes", "-Winvalid-pch"):
            continue
        out.append(a)
    return out + ["-E", "-o", "-"]


def split_stderr(text, cwd):
    """(tree lines, other text) of the compiler's error output."""
    tree, rest, guards = [], [], False
    for line in text.splitlines(keepends=True):
        bare = line.rstrip("\n")
        m = _DEPTH.match(bare)
        if m and not guards:
            tree.append(f"{len(m.group(1))} {os.path.normpath(os.path.join(cwd, m.group(2)))}")
        elif bare.startswith("! ") and not guards:
            tree.append(f"pch {os.path.normpath(os.path.join(cwd, bare[2:]))}")
        elif bare == _GUARDS:
            guards = True
        elif guards and bare and os.path.isfile(os.path.join(cwd, bare)):
            continue
        else:
            rest.append(line)
    return tree, "".join(rest)


_MARKER = re.compile(rb'^# (\d+) "((?:[^"\\]|\\.)*)"[^\n]*$', re.M)
_TOKENS = re.compile(rb"""(?:u8|u|U|L)?R"([^()\\ \n]{0,16})\((?:.|\n)*?\)\1"|"""
                     rb"""(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"|\.?[0-9](?:[eEpP][+-]|[\w.'])*|"""
                     rb"""(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*'|[A-Za-z_]\w*""")


def _segments(text, cwd):
    """(file, first line, text) for each run of the preprocessed text between two line markers."""
    pos, current, line = 0, None, 1
    for m in _MARKER.finditer(text):
        if current is not None:
            yield current, line, text[pos:m.start()]
        current = os.path.normpath(os.path.join(cwd, m.group(2).decode("utf-8", "surrogateescape")))
        line = int(m.group(1))
        pos = m.end() + 1
    if current is not None:
        yield current, line, text[pos:]


def gil_uses(text, cwd, root):
    """{file of the tree: {helper: uses}} in a preprocessed unit."""
    watched = tuple(w.encode() for w in _WATCHED)
    uses = {}
    for path, _, chunk in _segments(text, cwd):
        if not path.startswith(root + os.sep) or not any(w in chunk for w in watched):
            continue
        rel = os.path.relpath(path, root)
        for tok in _TOKENS.finditer(chunk):
            word = tok.group(0)
            if word in watched:
                counts = uses.setdefault(rel, {})
                counts[word.decode()] = counts.get(word.decode(), 0) + 1
    return uses


def line_sets(text, cwd, root):
    """{file of the tree: set of its lines that carry text} in a preprocessed unit."""
    lines = {}
    for path, first, chunk in _segments(text, cwd):
        if not path.startswith(root + os.sep):
            continue
        have = lines.setdefault(os.path.relpath(path, root), set())
        for offset, row in enumerate(chunk.split(b"\n")):
            if row.strip():
                have.add(first + offset)
    return lines


def release_only(args, cwd, root):
    """{file: sorted lines} the unit compiles with NDEBUG and optimisation but not without them."""
    base = preprocessing(args)[:-3] + ["-fdirectives-only", "-E", "-o", "-"]
    release = subprocess.run(base, cwd=cwd, capture_output=True, check=True).stdout
    debug = subprocess.run(base[:-4] + ["-UNDEBUG", "-O0"] + base[-4:], cwd=cwd, capture_output=True,
                           check=True).stdout
    seen = line_sets(debug, cwd, root)
    only = {}
    for rel, have in line_sets(release, cwd, root).items():
        extra = sorted(have - seen.get(rel, set()))
        if extra:
            only[rel] = extra
    return only


def _write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    options, command = split_command(argv)
    roots = [o[len("--root="):] for o in options if o.startswith("--root=")]
    root = os.path.normpath(roots[0] if roots else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    cc = compiler_of(command)
    compiler = os.path.basename(command[cc])
    extra = ["-H"] + (["-fshow-skipped-includes"] if "clang" in compiler else [])
    cwd = os.getcwd()
    obj = value_of(command, "-o")
    records = [obj + suffix for suffix in (".tree", ".gil", ".release")] if obj else []
    for stale in records:
        if os.path.exists(stale):
            os.remove(stale)
    done = subprocess.run(command + extra, capture_output=True)
    sys.stdout.buffer.write(done.stdout)
    tree, rest = split_stderr(done.stderr.decode("utf-8", "surrogateescape"), cwd)
    sys.stderr.write(rest)
    sys.stderr.flush()
    if done.returncode != 0 or not obj:
        return done.returncode
    source = value_of(command, "-c")
    main_file = os.path.normpath(os.path.join(cwd, source)) if source else ""
    _write(obj + ".tree", f"main {main_file}\n" + "".join(t + "\n" for t in tree))
    args = command[cc:]
    if "--gil" in options:
        text = subprocess.run(preprocessing(args), cwd=cwd, capture_output=True, check=True).stdout
        _write(obj + ".gil", json.dumps(gil_uses(text, cwd, root), sort_keys=True))
    if "--release-only" in options and defines_ndebug(args):
        _write(obj + ".release", json.dumps(release_only(args, cwd, root), sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
