"""check.py: the house rules on what one build compiled (the build's own check target runs it).

    check.py --root DIR --build DIR --map FILE [--gil-list FILE] [--fork-list FILE] [--complete]

Reads the build's units (compile_commands.json) and what the compiler left
beside each object (record.py): the include tree of every unit, the uses of
the GIL helpers in the extension's units, the lines compiled only in the
release build. It judges

- the includes (includes.py) of every unit the build compiled;
- the GIL (gil.py): the objects' references to the interpreter's GIL calls,
  and the helpers' uses against the releases list (--gil-list);
- the fork registry (fork.py): no object but the registry's registers fork
  handlers, and (--complete) every file that owns a thread, a process, a
  connection or a file lock is named in the owners list (--fork-list);
- release-only code: a line of the tree compiled with NDEBUG or
  optimisation but not without them is code no sanitizer build (Debug) runs,
  so it is refused (a debug-only check, #ifndef NDEBUG with no #else, is
  allowed);
- the tree's symbolic links (sources.py).

--complete (the build that runs the source checks): the units this build
configures but does not compile (the C++ tests when CPP_TESTS is off, the
benchmark harness) are preprocessed with their own commands, and every C or
C++ file of the tree that no unit opened is preprocessed alone with the
command of its folder's target, so that every file is judged in every build
that checks. Fails naming every fault.
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gil  # noqa: E402
import includes  # noqa: E402
import record  # noqa: E402
import fork  # noqa: E402
from sources import kind_of, tree_files  # noqa: E402

_INCLUDE_FLAGS = ("-isystem", "-iquote", "-idirafter", "-I")


class Unit:
    def __init__(self, entry):
        self.directory = entry["directory"]
        self.file = os.path.normpath(os.path.join(self.directory, entry["file"]))
        self.args = entry.get("arguments") or shlex.split(entry["command"])
        self.output = os.path.normpath(os.path.join(self.directory, entry.get("output") or
                                                    record.value_of(self.args, "-o")))
        parts = self.output.split(os.sep)
        dirs = [p for p in parts if p.endswith(".dir")]
        self.target = dirs[-1][:-4] if dirs else ""

    def include_folders(self):
        """The include folders the unit's command names (-I, -isystem, -iquote, -idirafter)."""
        folders = []
        for i, a in enumerate(self.args):
            for flag in _INCLUDE_FLAGS:
                if a == flag and i + 1 < len(self.args):
                    folders.append(self.args[i + 1])
                    break
                if a.startswith(flag) and a != flag:
                    folders.append(a[len(flag):])
                    break
        return [os.path.realpath(os.path.join(self.directory, f)) for f in folders]


_builtin = {}


def builtin_folders(compiler):
    """The compiler's own include folders, and Clang's resource folder (its sanitizers' ignore lists)."""
    if compiler not in _builtin:
        done = subprocess.run([compiler, "-x", "c++", "-E", "-v", "-o", os.devnull, "-"], input="",
                              capture_output=True, text=True)
        folders, inside = [], False
        for line in done.stderr.splitlines():
            if line.startswith("#include <...> search starts here") or line.startswith('#include "..." search'):
                inside = True
            elif line.startswith("End of search list"):
                inside = False
            elif inside and line.startswith(" "):
                folders.append(os.path.realpath(line.strip().split(" (")[0]))
        resource = subprocess.run([compiler, "-print-resource-dir"], capture_output=True, text=True)
        if resource.returncode == 0 and resource.stdout.strip():
            folders.append(os.path.realpath(resource.stdout.strip()))
        _builtin[compiler] = folders
    return _builtin[compiler]


def outside_judge(unit):
    folders = unit.include_folders() + builtin_folders(unit.args[0])

    def ok(path):
        return includes.under(includes.real_path(path), folders)

    return ok


class Cache:
    """Trees preprocessed by an earlier check of this build, kept while their command, every file they
    opened and the set of the tree's files are unchanged."""

    def __init__(self, path, files):
        # A file added to or taken from the tree may change what a condition
        # such as __has_include picks: the trees are kept for one set of files.
        self.path = path
        self.files = sorted(files)
        self.kept = {}
        self.used = {}
        try:
            with open(path) as f:
                kept = json.load(f)
            if kept.get("files") == self.files:
                self.kept = kept["trees"]
        except (OSError, ValueError, KeyError, AttributeError):
            pass

    @staticmethod
    def stamps(main, entries):
        out = {}
        for path in [main] + [p for _, p in entries]:
            try:
                out[path] = os.stat(path).st_mtime_ns
            except OSError:
                out[path] = None
        return out

    def get(self, key, args):
        hit = self.kept.get(key)
        if not hit or hit["args"] != args:
            return None
        for path, stamp in hit["stamps"].items():
            try:
                if os.stat(path).st_mtime_ns != stamp:
                    return None
            except OSError:
                if stamp is not None:
                    return None
        self.used[key] = hit
        return hit["main"], [tuple(e) for e in hit["entries"]]

    def put(self, key, args, main, entries):
        self.used[key] = {"args": args, "main": main, "entries": entries, "stamps": self.stamps(main, entries)}

    def save(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        with open(self.path + ".tmp", "w") as f:
            json.dump({"files": self.files, "trees": self.used}, f)
        os.replace(self.path + ".tmp", self.path)


def preprocess_tree(unit, main=None, cache=None):
    """(main, entries) of a unit (or of main in its stead) preprocessed with the unit's command and -H."""
    args = record.preprocessing(unit.args)[:-3]
    if main is not None:
        args = [a for a in args if os.path.normpath(os.path.join(unit.directory, a)) != unit.file]
        args += ["-x", "c++", main]
    args += ["-H", "-w", "-E", "-o", os.devnull]
    key = main or unit.output
    if cache is not None:
        hit = cache.get(key, args)
        if hit:
            return hit
    done = subprocess.run(args, cwd=unit.directory, capture_output=True)
    tree, rest = record.split_stderr(done.stderr.decode("utf-8", "surrogateescape"), unit.directory)
    if done.returncode != 0:
        raise RuntimeError(f"{main or unit.file}: the compiler could not preprocess it:\n{rest}")
    found = includes.parse_tree(f"main {main or unit.file}\n" + "\n".join(tree))
    if cache is not None:
        cache.put(key, args, *found)
    return found


def load_units(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        return [Unit(e) for e in json.load(f)]


def _jobs():
    return int(os.environ.get("TARVELLO_CHECK_JOBS") or min(4, os.cpu_count() or 1))


def judge_includes(layout, units, kinds, complete, cache=None):
    """(faults, files opened) over every unit's tree."""
    faults, opened, missing = [], set(), []
    for unit in units:
        if kinds.get(unit.target) in ("third_party", "pch"):
            continue
        path = unit.output + ".tree"
        if os.path.exists(path):
            with open(path) as f:
                main, entries = includes.parse_tree(f.read())
            try:
                faults += includes.judge_tree(layout, main, entries, outside_judge(unit))
            except ValueError as e:
                faults.append(f"{e}: remove {unit.output} and build again")
                continue
            opened.update(p for _, p in entries)
            opened.add(main)
        elif complete:
            missing.append(unit)
    if complete:
        with concurrent.futures.ThreadPoolExecutor(_jobs()) as pool:
            for unit, result in zip(missing, pool.map(lambda u: _try(preprocess_tree, u, None, cache), missing)):
                if isinstance(result, str):
                    faults.append(result)
                    continue
                main, entries = result
                faults += includes.judge_tree(layout, main, entries, outside_judge(unit))
                opened.update(p for _, p in entries)
                opened.add(main)
    return faults, {layout.tree_rel(p) for p in opened} - {None}


def _try(fn, *args):
    try:
        return fn(*args)
    except (RuntimeError, ValueError) as e:
        return str(e)


def judge_unopened(layout, units, groups, files, opened, cache=None):
    """Faults of the C and C++ files of the tree no unit opened, each preprocessed alone."""
    by_target, fallback = {}, None
    for unit in units:
        by_target.setdefault(unit.target, unit)
        if fallback is None and unit.file.startswith(layout.root + os.sep):
            fallback = unit
    work, faults = [], []
    for rel in sorted(files - opened):
        group = layout.group_of(rel)
        # The command of the file's own target; a target with no unit in this
        # build lends another's.
        unit = (by_target.get(group.get("target")) or fallback) if group else None
        if unit is None:
            faults.append(f"{rel}: lies outside every folder the build compiles (a library's, the extension's, a "
                          "test's)")
            continue
        work.append((rel, unit))
    root = layout.root

    def one(item):
        rel, unit = item
        return _try(preprocess_tree, unit, os.path.join(root, rel), cache)

    with concurrent.futures.ThreadPoolExecutor(_jobs()) as pool:
        for (rel, unit), result in zip(work, pool.map(one, work)):
            if isinstance(result, str):
                faults.append(result)
                continue
            main, entries = result
            faults += includes.judge_tree(layout, main, entries, outside_judge(unit))
    return faults


def judge_release_only(units, tree):
    faults = []
    for unit in units:
        path = unit.output + ".release"
        if not os.path.exists(path):
            continue
        with open(path) as f:
            only = json.load(f)
        for rel, lines in sorted(only.items()):
            if rel not in tree:
                continue  # a third-party header's own choice
            spans, start = [], lines[0]
            for a, b in zip(lines, lines[1:] + [None]):
                if b != a + 1:
                    spans.append(f"{start}" if start == a else f"{start}-{a}")
                    start = b
            faults.append(f"{rel}:{','.join(spans)}: compiled only with NDEBUG or optimisation, so no sanitizer "
                          "build (Debug) ever runs it: keep release and debug builds the same code, a debug-only "
                          "check under #ifndef NDEBUG with no #else")
    return faults


def unit_sources(unit, root):
    """The sources of the tree a unit compiles: its main file, or the files a unity file includes."""
    rel = os.path.relpath(unit.file, root)
    if not rel.startswith(".."):
        return [rel]
    names = []
    try:
        with open(unit.file) as f:
            for line in f:
                if line.startswith("#include "):
                    names.append(line.split('"')[1] if '"' in line else line.split()[1])
    except OSError:
        pass
    return [os.path.relpath(os.path.join(root, n), root) if not os.path.isabs(n) else os.path.relpath(n, root)
            for n in names]


def described(units, root, jobs):
    """(object, main source rel or None, names of its sources, undefined symbols) of each unit whose object
    exists."""
    units = [u for u in units if os.path.exists(u.output)]

    def one(unit):
        rel = os.path.relpath(unit.file, root)
        return (unit.output, rel if not rel.startswith("..") else None, unit_sources(unit, root),
                gil.Elf(unit.output).undefined())

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(one, units))


def judge_gil(units, kinds, list_path, root, objects):
    extension = [u for u in units if kinds.get(u.target) == "extension"]
    others = {u.output for u in units if kinds.get(u.target) in ("library", "tests", "bench")}
    faults = gil.judge_objects([d for d in objects if d[0] in {u.output for u in extension}],
                               [d for d in objects if d[0] in others], _jobs())
    uses, recorded = {}, False
    for unit in extension:
        path = unit.output + ".gil"
        if not os.path.exists(path):
            continue
        recorded = True
        with open(path) as f:
            for rel, counts in json.load(f).items():
                have = uses.setdefault(rel, {})
                for name, n in counts.items():
                    have[name] = max(have.get(name, 0), n)
    waiting = []
    if recorded and list_path:
        more, waiting = gil.judge_uses(uses, list_path, root)
        faults += more
    return faults, waiting


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--map", required=True)
    ap.add_argument("--gil-list")
    ap.add_argument("--fork-list")
    ap.add_argument("--complete", action="store_true")
    opts = ap.parse_args(argv)
    with open(opts.map) as f:
        layer_map = json.load(f)
    tree, faults = tree_files(opts.root)
    files = {rel for rel in tree if kind_of(opts.root, rel) == "cxx"}
    layout = includes.Layout(opts.root, opts.build, layer_map["groups"], set(tree), files,
                             layer_map.get("extension", ()))
    kinds = layer_map["targets"]
    units = load_units(opts.build)
    cache = Cache(os.path.join(opts.build, "rules", "preprocessed.json"), files) if opts.complete else None
    found, opened = judge_includes(layout, units, kinds, opts.complete, cache)
    faults += found
    if opts.complete:
        faults += judge_unopened(layout, units, layer_map["groups"], files, opened, cache)
        cache.save()
    faults += judge_release_only(units, layout.tree)
    objects = described([u for u in units if kinds.get(u.target) not in ("third_party", "pch")], opts.root, _jobs())
    found, waiting = judge_gil(units, kinds, opts.gil_list, opts.root, objects)
    faults += found
    faults += fork.judge_objects(objects)
    owners = None
    if opts.complete and opts.fork_list:
        found, owners = fork.judge_sources(opts.root, files, opts.fork_list)
        faults += found
    faults = list(dict.fromkeys(faults))
    if faults:
        print("House rules broken (docs/architecture.md, docs/threads.md):\n  " + "\n  ".join(faults))
        return 1
    if waiting:
        print("Bindings that wait outside the process, through the one interruptible wait:\n" + "\n".join(waiting))
    owned = f", {owners} files owning threads, processes or connections as the fork list says" if owners else ""
    print(f"House rules hold: {len(units)} units, {len(opened)} files of the tree opened{owned}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
