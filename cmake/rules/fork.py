"""The fork rule: what a process made belongs to it, through the one fork registry (sdk/core/fork.h).

Two views hold it:

- The objects. The one registry, sdk/core/fork.cpp (compiled as a unit of
  its own), is the only object of the build that references
  pthread_atfork (or glibc's __register_atfork beneath it): a handler
  registered anywhere else, however its call is spelled, fails the build.
- The sources. Every C or C++ file of the one source list (sources.py: any
  extension, a .inl or .tpp as much as a .cpp) under engine/, sdk/, module/
  and bindings/ that owns a thread (std::thread, std::jthread,
  pthread_create), a child process (fork, _Fork, posix_spawn, socketpair), a
  connection (an HttpClient, a sqlite3 or pg_conn handle) or a lock a
  forked child would share (an open file description lock) is held to LIST
  (cmake/fork_owners.txt), where each is named with how its objects meet a
  fork:
    refuses <file> | ...      in a forked child every use refuses (an Owner)
    own <file> | ...          a child uses its own (a PerProcess, a stamp)
    registry <file> | ...     a process-wide part a child resets (on_fork,
                              hold_across_fork, a stamp)
  each of which uses ovra::fork itself;
    via <file> <owner> | ...  its objects belong to another listed file's
                              (a transport to its session);
    none <file> | ...         never in a process that forks, with the reason.
  A file that owns such things and is not listed, or is listed and owns
  none, is refused. The sources are read with comments and string literals
  dropped: which file owns what is a matter of its text, and the list is a
  reviewer's record of each.
"""
import os
import re

REGISTRY = "sdk/core/fork.cpp"
FOLDERS = ("engine", "sdk", "module", "bindings")
ATFORK = frozenset(("pthread_atfork", "__register_atfork"))

_OWNING = re.compile(r"(^|[^A-Za-z0-9_])(std::j?thread([^:A-Za-z0-9_]|$)|pthread_create\s*\(|_Fork\s*\(|"
                     r"posix_spawnp?\s*\(|socketpair\s*\(|HttpClient([^A-Za-z0-9_]|$)|sqlite3\s*\*|pg_conn\s*\*|"
                     r"PGconn([^A-Za-z0-9_]|$)|F_OFD_SETLKW?([^A-Za-z0-9_]|$))", re.M)
_FORKING = re.compile(r"(^|[^A-Za-z0-9_:])::fork\s*\(", re.M)
_ATFORK_TEXT = re.compile(r"(^|[^A-Za-z0-9_])pthread_atfork\s*\(", re.M)
_CODE = re.compile(r'/\*.*?\*/|//[^\n]*|"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'', re.S)


def code_of(text):
    """The text with comments dropped and string and character literals emptied."""
    return _CODE.sub(lambda m: "" if m.group(0).startswith("/") else m.group(0)[0] * 2, text)


def read_list(path):
    """{file: (how, owner or None)} of the owners list."""
    listed = {}
    with open(path) as f:
        for line in f.read().splitlines():
            m = re.match(r"^(refuses|own|registry|none) (\S+) \| .+$", line)
            if m:
                listed[m.group(2)] = (m.group(1), None)
                continue
            m = re.match(r"^via (\S+) (\S+) \| .+$", line)
            if m:
                listed[m.group(1)] = ("via", m.group(2))
                continue
            if line and not line.startswith("#"):
                raise ValueError(f'{path}: cannot read "{line}"')
    return listed


def judge_sources(root, files, list_path):
    """(faults, count of owning files): the C and C++ files (relative to root) against the owners list."""
    listed = read_list(list_path)
    name = os.path.relpath(list_path, root)
    if name.startswith(".."):
        name = os.path.basename(list_path)
    faults, seen = [], set()
    for rel in sorted(files):
        if not rel.startswith(tuple(d + "/" for d in FOLDERS)):
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="surrogateescape") as f:
            code = code_of(f.read())
        if rel != REGISTRY and _ATFORK_TEXT.search(code):
            faults.append(f"{rel}: calls pthread_atfork: register with the one fork registry (sdk/core/fork.h) "
                          "instead")
        if rel.startswith("sdk/core/fork."):
            continue  # the registry itself
        if not (_OWNING.search(code) or _FORKING.search(code)):
            continue
        seen.add(rel)
        how, owner = listed.get(rel, (None, None))
        if how is None:
            faults.append(f"{rel}: owns a thread, a process, a connection or a file lock, but is not listed in "
                          f"{name}: say how its objects meet a fork (refuses, own, registry, via or none)")
        elif how in ("refuses", "own", "registry") and "ovra::fork::" not in code:
            faults.append(f'{rel}: listed as "{how}" in {name}, but uses no part of the fork registry (ovra::fork)')
        elif how == "via" and listed.get(owner, (None,))[0] not in ("refuses", "own", "registry"):
            faults.append(f"{rel}: listed as belonging to {owner}, which {name} does not list as refusing, own or "
                          "registry")
    owners = {owner for how, owner in listed.values() if how == "via"}
    for rel in sorted(listed):
        if rel not in seen and rel not in owners:
            faults.append(f"{rel}: listed in {name}, but owns no thread, process, connection or file lock (or does "
                          "not exist)")
    return faults, len(seen)


def judge_objects(units):
    """Faults of the objects: each unit is (object, main source rel or None, names of its sources, undefined
    symbols of the object)."""
    faults = []
    for obj, main, sources, undefined in units:
        if main == REGISTRY:
            continue
        used = sorted(ATFORK & set(undefined))
        if used:
            faults.append(f"{', '.join(sources) or obj}: registers fork handlers ({', '.join(used)}), not through "
                          "the one fork registry (sdk/core/fork.h)")
    return faults
