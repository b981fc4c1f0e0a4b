"""Generated signatures read in Python terms: a C++ type name (`::`) in one
means a class was bound after a function that uses it."""
import inspect
import re

from tarvello_engine import _tarvello

# Signatures that still name a C++ type, by qualified name. Keep it short.
# The hook runtime and the interposition controller are bound by the context
# topic, after the engine that takes them.
ALLOWED = {
    "_tarvello.GraphEngine.set_hook_runtime",
    "_tarvello.GraphEngine.set_runtime_interposition",
}

_SIGNATURE = re.compile(r"^(?:\d+\. )?\w*\(.*\)(?: -> .*)?$")


def _signatures(owner, prefix, seen):
    for name, value in vars(owner).items():
        if isinstance(value, property):
            for accessor in (value.fget, value.fset):
                if accessor is not None and accessor.__doc__:
                    yield from _lines(f"{prefix}.{name}", accessor.__doc__)
            continue
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        qualified = f"{prefix}.{name}"
        if inspect.isclass(value) and value.__module__.startswith("tarvello_engine"):
            if value not in seen:
                seen.add(value)
                yield from _signatures(value, qualified, seen)
        elif inspect.ismodule(value) and value.__name__.startswith("tarvello_engine._tarvello"):
            if value not in seen:
                seen.add(value)
                yield from _signatures(value, qualified, seen)
        elif callable(value) and getattr(value, "__doc__", None):
            yield from _lines(qualified, value.__doc__)


def _lines(qualified, doc):
    for line in doc.splitlines():
        if _SIGNATURE.match(line.strip()):
            yield qualified, line.strip()


def test_signatures_name_python_types():
    found = list(_signatures(_tarvello, "_tarvello", set()))
    assert len(found) > 100  # the walk reached the module's classes and functions
    cpp = sorted({qualified for qualified, line in found if "::" in line} - ALLOWED)
    assert cpp == []


def test_allow_list_is_current():
    found = {qualified for qualified, line in _signatures(_tarvello, "_tarvello", set()) if "::" in line}
    assert ALLOWED <= found
