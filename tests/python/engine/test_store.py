import pytest

from tarvello_engine import _tarvello as t


def pure(name):
    return f'^Tried to call pure virtual function "Store::{name}"$'


def test_store_item():
    item = t.StoreItem()
    assert (item.ns, item.key, item.created_at, item.updated_at) == ([], "", 0, 0)
    assert repr(item) == "<StoreItem />"
    item.ns, item.key, item.value = ["users", "u1", "prefs"], "theme", {"dark": True}
    assert repr(item) == "<StoreItem /users/u1/prefs/theme>"
    item.value["dark"] = False
    assert item.value == {"dark": True}
    item.ns = []
    item.key = "k"
    assert repr(item) == "<StoreItem /k>"


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda s: s.put(["a"], "k", 1), "put"),
        (lambda s: s.get(["a"], "k"), "get"),
        (lambda s: s.search(["a"]), "search"),
        (lambda s: s.delete_item(["a"], "k"), "delete_item"),
        (lambda s: s.list_namespaces(), "list_namespaces"),
    ],
)
def test_plain_store_operations_are_pure(call, name):
    with pytest.raises(RuntimeError, match=pure(name)):
        call(t.Store())


class Recording(t.Store):
    def __init__(self):
        super().__init__()
        self.calls = []
        self.items = {}

    def put(self, ns, key, value):
        self.calls.append(("put", ns, key, value))
        self.items[(tuple(ns), key)] = value

    def get(self, ns, key):
        self.calls.append(("get", ns, key))
        if (tuple(ns), key) not in self.items:
            return None
        item = t.StoreItem()
        item.ns, item.key, item.value = ns, key, self.items[(tuple(ns), key)]
        return item


def test_python_subclass_partial_implementation():
    s = Recording()
    s.put(["a"], "k", {"v": 1})
    assert s.get(["a"], "k").value == {"v": 1}
    with pytest.raises(RuntimeError, match=pure("search")):
        s.search(["a"])
    # The base class methods reach the Python overrides through the engine interface.
    t.Store.put(s, ["b"], "k", [1])
    assert t.Store.get(s, ["b"], "k").value == [1]
    assert t.Store.get(s, ["zz"], "k") is None
    assert s.calls[-1] == ("get", ["zz"], "k")


def test_base_call_from_an_override_does_not_recurse():
    class Calling(t.Store):
        def put(self, ns, key, value):
            t.Store.put(self, ns, key, value)

    with pytest.raises(RuntimeError, match=pure("put")):
        Calling().put(["a"], "k", 1)


@pytest.mark.parametrize("bad", [{"ns": []}, 5, "item"])
def test_python_get_of_the_wrong_shape(bad):
    class Bad(t.Store):
        def get(self, ns, key):
            return bad

    with pytest.raises(RuntimeError, match="^Unable to cast"):
        t.Store.get(Bad(), ["a"], "k")


def test_python_store_errors_reach_the_caller():
    class Failing(t.Store):
        def list_namespaces(self, prefix):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        t.Store.list_namespaces(Failing(), [])


def test_search_limits_through_the_engine_interface():
    class Searching(t.Store):
        seen = []

        def search(self, ns_prefix, limit):
            self.seen.append(limit)
            item = t.StoreItem()
            item.key = "k"
            return [item]

    s = Searching()
    assert len(t.Store.search(s, ["a"])) == 1
    assert t.Store.search(s, ["a"], 0) == [] and t.Store.search(s, ["a"], -1) == []
    assert s.seen == [100, 0, -1]  # passed on unchanged, answered with no items
    with pytest.raises(TypeError):
        t.Store.search(s, ["a"], 2**31)


def test_list_namespaces_default_prefix_is_fresh():
    class Listing(t.Store):
        def list_namespaces(self, prefix):
            seen = list(prefix)
            prefix.append("mutated")
            return [seen]

    s = Listing()
    assert t.Store.list_namespaces(s) == [[]]
    assert t.Store.list_namespaces(s) == [[]]


def test_in_memory_store():
    s = t.InMemoryStore()
    assert len(s) == 0 and isinstance(s, t.Store)
    s.put(["users", "u1"], "prefs", {"theme": "dark"})
    s.put(["users", "u2"], "prefs", {"theme": "light"})
    s.put(["teams", "t1"], "name", "core")
    item = s.get(["users", "u1"], "prefs")
    assert item.value == {"theme": "dark"} and item.ns == ["users", "u1"] and item.created_at > 0
    item.value = "changed"
    assert s.get(["users", "u1"], "prefs").value == {"theme": "dark"}
    assert s.get(["users", "u3"], "prefs") is None
    assert [i.ns[1] for i in s.search(["users"])] == ["u1", "u2"]
    assert len(s.search([])) == 3 and len(s.search([], 2)) == 2
    assert s.search(["users"], 0) == [] and s.search(["users"], -1) == []
    assert s.list_namespaces() == [["teams", "t1"], ["users", "u1"], ["users", "u2"]]
    assert s.list_namespaces(["users"]) == [["users", "u1"], ["users", "u2"]]
    s.delete_item(["users", "u1"], "prefs")
    assert s.get(["users", "u1"], "prefs") is None and len(s) == 2
    assert s.list_namespaces(["users"]) == [["users", "u2"]]


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.put("users", "k", 1),
        lambda s: s.get(["a"], 5),
        lambda s: s.search(["a"], 2**31),
    ],
)
def test_in_memory_store_argument_errors(call):
    with pytest.raises(TypeError):
        call(t.InMemoryStore())


def test_in_memory_store_takes_bytes_keys_and_refuses_unconvertible_values():
    s = t.InMemoryStore()
    s.put([b"raw", bytearray(b"ns")], b"k", 1)
    assert s.get(["raw", "ns"], "k").value == 1
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        s.put(["a"], "k", 2**2000)
    assert len(s) == 1


def test_python_subclass_of_in_memory_store_only_changes_python_callers():
    class Loud(t.InMemoryStore):
        def put(self, ns, key, value):
            super().put(ns, key, {"wrapped": value})

    s = Loud()
    s.put(["a"], "k", 1)
    t.Store.put(s, ["a"], "j", 2)  # the engine path reaches the engine's own put
    assert s.get(["a"], "k").value == {"wrapped": 1} and s.get(["a"], "j").value == 2
