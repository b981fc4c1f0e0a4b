"""The GIL rule, on what the build produced.

The one way the extension gives up the GIL, and takes it back, is
module/gil.h, whose calls into the interpreter are compiled in module/gil.cpp
alone (a unit of its own). Two views of the build hold it:

- The objects. Every function of every object of the extension's targets
  that references the interpreter's calls that give up or take the GIL
  (PyEval_SaveThread, PyEval_RestoreThread, PyGILState_Ensure and the like)
  is found from the object's relocations, whatever spelled the call: a
  macro, a pasted or spliced name, pybind11's gil_scoped_release (inlined,
  or its own function in a Debug build), a wrapper anywhere. Only module/gil.cpp's
  object and pybind11's own acquire (gil_scoped_acquire, which pybind11
  uses for its own callbacks, and the interpreter-wide lock of its
  internals) may. The libraries, their tests and the benchmark harnesses
  reference no Python at all.
- The helpers' uses. The uses of the helpers in each file of module/ and
  bindings/, counted in the compiler's preprocessed units (record.py
  --gil), are held to LIST (cmake/gil_releases.txt): a file with
  interruptible waits (call_interruptibly, wait_without_gil_interruptibly)
  names the bindings that wait there, each file's plain releases
  (without_gil, without_gil_if_held) are counted there with their reason,
  and GilRelease, which holds a release open, is used by the node GIL lane
  alone.
"""
import concurrent.futures
import os
import re
import struct
import subprocess

RELEASES = frozenset(("PyEval_SaveThread", "PyEval_ReleaseThread", "PyEval_ReleaseLock", "PyGILState_Release",
                      "PyThreadState_Swap", "PyThreadState_DeleteCurrent", "Py_EndInterpreter"))
ACQUIRES = frozenset(("PyEval_RestoreThread", "PyEval_AcquireThread", "PyEval_AcquireLock", "PyGILState_Ensure",
                      "Py_NewInterpreter"))
GIL_CALLS = RELEASES | ACQUIRES
# pybind11's own scoped acquire, and the acquire its internals make once:
# pybind11 takes the GIL this way for its own callbacks and teardown.
PYBIND11_OWN = ("pybind11::gil_scoped_acquire::", "pybind11::detail::get_internals()")
# pybind11's release guard: a function that uses it releases the GIL.
PYBIND11_GUARD = "pybind11::gil_scoped_release::"
# pybind11's once-only initialisation of a registered exception class gives
# the GIL up around std::call_once: compiled without optimisation it is its
# own function, optimised it is inlined into the caller, which then refers to
# its call_once lambda.
PYBIND11_ONCE = "pybind11::gil_safe_call_once_and_store<"
# The one way, and the node GIL lane built on it (the one place that holds a
# release open across calls).
HOME = ("module/gil.h", "module/gil.cpp", "module/interruptible_call.h", "bindings/node/gil_lane.h",
        "bindings/node/gil_lane.cpp")
HOME_UNIT = "module/gil.cpp"
PLAIN = ("without_gil", "without_gil_if_held")
WAITS = ("call_interruptibly", "wait_without_gil_interruptibly")
COUNTED = ("module", "bindings")


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(names, out))


class Elf:
    """The section headers and symbol table of an ELF64 little-endian object, read straight from its bytes:
    readelf takes a minute to print the relocations of a large unoptimised unit, every function of which sits
    in a section of its own."""

    def __init__(self, obj):
        with open(obj, "rb") as f:
            data = f.read()
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ValueError(f"{obj}: not a 64-bit little-endian ELF object")
        self.data = data
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
        if shnum == 0:  # more sections than the header counts (an unoptimised unit): the first one says
            shnum = struct.unpack_from("<Q", data, shoff + 0x20)[0]
        # (name, type, flags, addr, offset, size, link, info, addralign, entsize)
        self.sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
        self.symtab = next((i for i, sh in enumerate(self.sections) if sh[1] == 2), None)  # SHT_SYMTAB
        if self.symtab is None:
            return
        _, _, _, _, self.sym_off, sym_size, strtab, _, _, _ = self.sections[self.symtab]
        self.count = sym_size // 24
        self.str_off = self.sections[strtab][4]
        # A symbol's section index past 0xff00 is kept in SHT_SYMTAB_SHNDX.
        extended = next((sh for sh in self.sections if sh[1] == 18 and sh[6] == self.symtab), None)
        self.indexes = memoryview(data)[extended[4]:extended[4] + extended[5]].cast("I") if extended else None

    def name_at(self, at):
        end = self.data.index(b"\0", self.str_off + at)
        return self.data[self.str_off + at:end].decode("utf-8", "surrogateescape")

    def symbols(self):
        """(index, name offset, type, section index, value, size) of each named symbol."""
        if self.symtab is None:
            return
        for index in range(self.count):
            st_name, st_info, _, st_shndx, st_value, st_size = struct.unpack_from("<IBBHQQ", self.data,
                                                                                  self.sym_off + index * 24)
            if not st_name:
                continue
            if st_shndx == 0xFFFF and self.indexes is not None:  # SHN_XINDEX
                st_shndx = self.indexes[index]
            yield index, st_name, st_info & 0xF, st_shndx, st_value, st_size

    def undefined(self):
        """The names of the symbols the object references and does not define."""
        return sorted(self.name_at(at) for _, at, _, shndx, _, _ in self.symbols() if shndx == 0)


def _elf_gil_references(obj):
    """[(function's mangled name, what)] of an object, found from its relocations."""
    elf = Elf(obj)
    if elf.symtab is None:
        return []
    data, symtab, sym_off, name_at = elf.data, elf.symtab, elf.sym_off, elf.name_at
    wanted, functions = {}, {}
    for index, st_name, kind, st_shndx, st_value, st_size in elf.symbols():
        if kind == 2:  # STT_FUNC
            functions.setdefault(st_shndx, []).append((st_value, st_size, index))
        name = None
        if st_shndx == 0 or kind in (0, 2):
            name = name_at(st_name)
            if name in GIL_CALLS:
                wanted[index] = name
            elif "18gil_scoped_release" in name:
                wanted[index] = "gil_scoped_release"
            elif "28gil_safe_call_once_and_store" in name:
                wanted[index] = "gil_safe_call_once"
    if not wanted:
        return []
    found = []
    for sh in elf.sections:
        if sh[1] != 4 or sh[6] != symtab:  # SHT_RELA against this symbol table
            continue
        target, rel_off, rel_size = sh[7], sh[4], sh[5]
        entries = memoryview(data)[rel_off:rel_off + rel_size].cast("Q")
        for i in range(1, len(entries), 3):
            what = wanted.get(entries[i] >> 32)
            if what is None:
                continue
            offset = entries[i - 1]
            owner = "?"
            for start, size, sym in functions.get(target, ()):
                if start <= offset < start + max(size, 1):
                    owner = name_at(struct.unpack_from("<I", data, sym_off + sym * 24)[0])
                    break
            found.append((owner, what))
    return found


def gil_functions(obj):
    """{function: set of what it references among the GIL calls, pybind11's release guard and pybind11's
    once-only initialisation} for the functions of an object that reference any of them. A function's
    parts (a cold part, a clone) count as the function."""
    owned = _elf_gil_references(obj)
    names = demangle(sorted(set(f for f, _ in owned)))
    out = {}
    for fn, what in owned:
        clean = re.sub(r" \[clone [^\]]*\]", "", names.get(fn, fn))
        out.setdefault(clean, set()).add(what)
    return out


def refused_functions(functions):
    """[(function, symbol)]: the functions of one object (gil_functions) that give up or take the GIL
    outside the one way."""
    out = []
    for function, uses in sorted(functions.items()):
        if function.startswith(PYBIND11_OWN) or function.startswith(PYBIND11_GUARD):
            continue  # pybind11's acquire; its release guard is judged where it is used
        if "gil_safe_call_once" in uses or function.startswith(PYBIND11_ONCE):
            continue  # pybind11's once-only initialisation (exception classes), inlined or not
        for symbol in sorted(uses & GIL_CALLS):
            out.append((function, symbol))
        if "gil_scoped_release" in uses:
            out.append((function, "pybind11::gil_scoped_release"))
    return out


def python_references(undefined):
    """The undefined symbols of an object that belong to Python or pybind11."""
    return [s for s in undefined if s.startswith(("Py", "_Py")) or "pybind11" in s]


def judge_objects(extension_units, other_units, jobs=4):
    """Faults of the objects. Each unit is (object, main source rel or None, names of its sources, undefined
    symbols of the object)."""
    faults = []
    extension_units = [u for u in extension_units if u[1] != HOME_UNIT and os.path.exists(u[0])]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        found = list(pool.map(lambda u: refused_functions(gil_functions(u[0])), extension_units))
    used = [python_references(u[3]) for u in other_units]
    for (obj, main, sources, _), refused in zip(extension_units, found):
        for function, symbol in refused:
            verb = "takes" if symbol in ACQUIRES else "gives up"
            faults.append(f"{function} ({', '.join(sources) or obj}) {verb} the GIL with {symbol}, not through "
                          "module/gil.h (call_interruptibly for a wait outside the process)")
    for (obj, main, sources, _), used in zip(other_units, used):
        if used:
            faults.append(f"{', '.join(sources) or obj}: references Python ({', '.join(used[:3])}): only the "
                          "extension's folders may")
    return faults


def read_list(path):
    """(waits: {file: bindings}, plain: {file: count}) of the releases list."""
    waits, plain = {}, {}
    with open(path) as f:
        for line in f.read().splitlines():
            m = re.match(r"^waits (\S+) \| (.+)$", line)
            if m:
                waits[m.group(1)] = m.group(2)
                continue
            m = re.match(r"^plain (\S+) ([0-9]+) \| .+$", line)
            if m:
                plain[m.group(1)] = int(m.group(2))
                continue
            if line and not line.startswith("#"):
                raise ValueError(f'{path}: cannot read "{line}"')
    return waits, plain


def judge_uses(uses, list_path, root):
    """(faults, waiting lines): the helpers' uses by file ({rel: {helper: count}}) against the list."""
    waits, plain = read_list(list_path)
    faults, waiting = [], []
    name = os.path.relpath(list_path, root)
    if name.startswith(".."):
        name = os.path.basename(list_path)
    files = sorted(set(uses) | set(waits) | set(plain))
    for rel in files:
        if rel in HOME or not rel.startswith(tuple(d + "/" for d in COUNTED)):
            continue
        counts = uses.get(rel, {})
        if counts.get("GilRelease"):
            faults.append(f"{rel}: holds a GilRelease, which only the node GIL lane may (without_gil for work that "
                          "never waits outside the process, call_interruptibly for a wait outside it)")
        wait_count = sum(counts.get(w, 0) for w in WAITS)
        plain_count = sum(counts.get(p, 0) for p in PLAIN)
        if wait_count and rel not in waits:
            faults.append(f'{rel}: waits interruptibly, but is not listed in {name}: add "waits {rel} | <the '
                          'bindings that wait>"')
        elif not wait_count and rel in waits:
            faults.append(f"{rel}: listed as waiting in {name}, but has no interruptible wait")
        elif wait_count:
            waiting.append(f"  {rel}: {waits[rel]}")
        allowed = plain.get(rel, 0)
        if plain_count != allowed:
            faults.append(f"{rel}: releases the GIL plainly {plain_count} time(s), {name} counts {allowed}: a call "
                          "that waits outside the process goes through call_interruptibly, work that does not is "
                          "counted there with its reason")
    for rel in sorted(set(waits) | set(plain)):
        if not os.path.exists(os.path.join(root, rel)):
            faults.append(f"{rel}: listed in {name}, but there is no such file")
    return faults, waiting
