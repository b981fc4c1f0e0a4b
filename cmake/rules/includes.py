"""The include rule, judged on what the compiler opened.

A tree is what one compile printed with -H (see record.py): the unit's main
file, then every file it opened, each nested under the file that included
it. Each step of it, a file of this tree including another file, is judged
by the folder of the file that includes:

- a file of the tree must be a C or C++ source of the one list (sources.py):
  of a known kind, reached through no symbolic link, inside some library's
  folder (a header under cmake/ or docs/ is part of no library);
- it must lie in the including file's own folders or in those its library
  links (the layer map CMake writes from the targets' links); module/,
  bindings/ and python/ are the Python extension, which no library includes;
- a header in a detail/ folder or named *_internal.h is private to its
  library: only its own folders, and the tests of that library, include it;
- a file outside the tree must be a third-party or standard header: it lies
  under an include folder the compile names (-I, -isystem and the like) or
  one of the compiler's own, never reached by a relative or absolute path
  from outside those.

A unit's main file is the build's own (a unity file including its sources)
or a source of the tree; one outside both is refused too.
"""
import functools
import os


real_path = functools.lru_cache(maxsize=None)(os.path.realpath)


def under(path, folders):
    return any(path == f or path.startswith(f + "/") for f in folders)


def parse_tree(text):
    """(main file, [(depth, path)]) of a tree record; a precompiled header counts as depth 1."""
    main, entries = None, []
    for line in text.splitlines():
        head, _, path = line.partition(" ")
        if head == "main":
            main = path
        elif head == "pch":
            entries.append((1, path))
        elif head.isdigit():
            entries.append((int(head), path))
    return main, entries


def steps(main, entries):
    """Each (includer, included) of a tree."""
    stack = [main]
    for depth, path in entries:
        if depth < 1 or depth > len(stack):
            # A depth the compiler never prints: the record is damaged.
            raise ValueError(f"include tree of {main}: depth {depth} after {len(stack) - 1}")
        del stack[depth:]
        yield stack[depth - 1], path
        stack.append(path)


class Layout:
    """Where files lie: the tree, the build folder, the layer map's groups and the sources of the one list."""

    def __init__(self, root, build, groups, tree, sources, extension=("module", "bindings", "python")):
        self.root = os.path.normpath(root)
        self.real_root = real_path(root)
        self.build = os.path.normpath(build)
        self.real_build = real_path(build)
        self.groups = groups  # [{"target", "own": [...], "allowed": [...], "inside": [...]}]
        self.tree = tree  # every file of the tree (sources.tree_files): what git tracks or would add
        self.sources = sources  # the C and C++ sources among them
        self.extension = tuple(extension)
        self._symlink_cache = {}

    def in_build(self, path):
        real = real_path(path)
        return under(real, [self.real_build]) or under(os.path.normpath(path), [self.build])

    def tree_rel(self, path):
        """The path relative to the tree for a file of the tree, else None. A file under the root that
        git ignores (a virtual environment's, a build folder's) is no file of the tree; one reached through
        a symbolic link in the tree is one, to be refused."""
        norm = os.path.normpath(path)
        if self.in_build(norm):
            return None
        for top in (self.root, self.real_root):
            if under(norm, [top]):
                rel = os.path.relpath(norm, top)
                return rel if rel in self.tree or self.through_symlink(norm) else None
        real = real_path(norm)
        if under(real, [self.real_root]):
            rel = os.path.relpath(real, self.real_root)
            return rel if rel in self.tree else None
        return None

    def through_symlink(self, path):
        """Whether a file of the tree was reached through a symbolic link below the root."""
        norm = os.path.normpath(path)
        for top in (self.root, self.real_root):
            if under(norm, [top]):
                rel = os.path.relpath(norm, top)
                parts = rel.split(os.sep)
                at = top
                for part in parts:
                    at = os.path.join(at, part)
                    if at not in self._symlink_cache:
                        self._symlink_cache[at] = os.path.islink(at)
                    if self._symlink_cache[at]:
                        return True
                return False
        # Outside the tree lexically but inside it really: some link led here.
        return under(real_path(norm), [self.real_root])

    def group_of(self, rel):
        best, length = None, -1
        for g in self.groups:
            for own in g["own"]:
                if under(rel, [own]) and len(own) > length:
                    best, length = g, len(own)
        return best


def private_owner(rel):
    """The folder a private header belongs to, or None for a public one."""
    if "/detail/" in rel:
        return rel.split("/detail/")[0]
    if rel.endswith("_internal.h"):
        return os.path.dirname(rel)
    return None


def judge_file(layout, rel, how):
    """Faults of a file of the tree opened by a compile, whoever included it."""
    if layout.through_symlink(how):
        return [f"{rel}: reached through a symbolic link in the tree ({how})"]
    if rel not in layout.sources:
        if layout.group_of(rel) is None:
            return [f"{rel}: compiled, but lies outside every folder the build compiles (a library's, the "
                    "extension's, a test's)"]
        return [f"{rel}: compiled, but is of no C or C++ kind of the one source list (cmake/rules/sources.py): "
                "the size and format checks would never see it"]
    return []


def judge_step(layout, includer_rel, rel):
    """The faults of includer_rel (a file of the tree) including rel (a file of the tree)."""
    group = layout.group_of(includer_rel)
    if group is None:
        return []  # reported for the includer itself
    if under(rel, group["own"]):
        return []
    if not under(rel, group["allowed"]):
        may = ",".join(group["allowed"]) or "nothing else"
        own = ",".join(group["own"])
        if layout.group_of(rel) is None:
            return [f"{includer_rel}: includes {rel}, which lies outside every library's folder ({own} may include "
                    f"{may})"]
        if under(rel, layout.extension):
            return [f"{includer_rel}: includes {rel}, part of the Python extension ({own} may include {may})"]
        return [f"{includer_rel}: includes {rel}, against the library order ({own} may include {may})"]
    if under(rel, group.get("inside", [])):
        return []
    owner = private_owner(rel)
    if owner:
        return [f"{includer_rel}: includes {rel}, private to {owner}"]
    return []


def judge_tree(layout, main, entries, outside_ok):
    """Faults of one unit's tree. outside_ok(path) says whether a file outside the tree and the build
    folder is a third-party or standard header the compile may open."""
    faults = []
    main_rel = layout.tree_rel(main)
    if main_rel is not None:
        faults += judge_file(layout, main_rel, main)
    elif not layout.in_build(main) and not outside_ok(main):
        faults.append(f"{main}: a unit compiled from outside the tree")
    for includer, path in steps(main, entries):
        inc_rel = layout.tree_rel(includer)
        rel = layout.tree_rel(path)
        if rel is not None:
            faults += judge_file(layout, rel, path)
            if inc_rel is not None:
                faults += judge_step(layout, inc_rel, rel)
            elif not layout.in_build(includer) and not outside_ok(includer):
                faults.append(f"{rel}: included by {includer}, outside the tree")
        elif layout.in_build(path):
            continue  # generated: a unity file's sources, a precompiled header
        elif inc_rel is not None and not outside_ok(path):
            faults.append(f"{inc_rel}: includes {path}, outside the tree and every third-party include folder")
    return faults
