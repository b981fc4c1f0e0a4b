"""Every enumeration the module binds is a plain one: members only on the
class, equal only to its own members, no ordering, built from its number.
The exceptions are deliberate and listed here."""
import types

import pytest

from tarvello_engine import _tarvello

# StreamMode is a bit field; ChannelWrite.Mode's members are also reachable
# as ChannelWrite.REDUCE and ChannelWrite.OVERWRITE.
ARITHMETIC = {"StreamMode"}
EXPORTED = {"ChannelWrite.Mode"}


def _enumerations():
    found, seen = [], set()

    def walk(scope, prefix):
        for name, value in vars(scope).items():
            if isinstance(value, types.ModuleType) and value.__name__.startswith(_tarvello.__name__):
                walk(value, f"{prefix}{name}.")
            elif isinstance(value, type) and value not in seen:
                seen.add(value)
                if hasattr(value, "__entries"):
                    found.append((f"{prefix}{name}", scope, value))
                walk(value, f"{prefix}{name}.")

    walk(_tarvello, "")
    return found


ENUMERATIONS = _enumerations()


def test_the_walk_reaches_nested_classes_and_submodules():
    names = {name for name, _, _ in ENUMERATIONS}
    assert ARITHMETIC | EXPORTED | {"GraphEvent.Type", "a2a.TaskState", "HookPhase", "ProviderRole"} <= names


@pytest.mark.parametrize("name, scope, enum", ENUMERATIONS, ids=[name for name, _, _ in ENUMERATIONS])
def test_enumerations_are_plain(name, scope, enum):
    assert enum.__members__
    for member_name, member in enum.__members__.items():
        assert enum(int(member)) == member
        assert member != int(member)
        assert (getattr(scope, member_name, None) is member) is (name in EXPORTED)
        if name in ARITHMETIC:
            assert (member | member) == member
        else:
            with pytest.raises(TypeError):
                member < member
