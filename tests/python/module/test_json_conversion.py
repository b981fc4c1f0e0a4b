import enum
import json
import math

import pytest

import _tarvello_testing as _t  # the test-only extension: its absence fails
import tarvello_engine as te
roundtrip, kind, dump = _t.json_roundtrip, _t.json_kind, _t.json_dump


class Colour(enum.Enum):
    RED = 1


class Level(enum.IntEnum):
    HIGH = 3


class ItemsLie(dict):
    def items(self):
        return [("lie", True)]

    def __iter__(self):
        return iter(["lie"])


class ReversedList(list):
    def __iter__(self):
        return iter(list(list.__iter__(self))[::-1])


CASES = [
    (None, "null", None),
    (True, "boolean", True),
    (1, "number", 1),
    (2**63 - 1, "number", 2**63 - 1),
    (-(2**63), "number", -(2**63)),
    (2**63, "number:unsigned", 2**63),
    (2**64 - 1, "number:unsigned", 2**64 - 1),
    (2**64, "number", float(2**64)),
    (-(2**63) - 1, "number", float(-(2**63) - 1)),
    (1.5, "number", 1.5),
    ("é\u2014", "string", "é\u2014"),
    ((1, 2), "array", [1, 2]),
    ([], "array", []),
    ({}, "object", {}),
    ({1: "a", "1": "b"}, "object", {"1": "b"}),
    ({None: 1, (1, 2): 2}, "object", {"None": 1, "(1, 2)": 2}),
    ({1, 2}, "string", "{1, 2}"),
    (b"ab", "string", "b'ab'"),
    (Level.HIGH, "number", 3),
    (Colour.RED, "string", "Colour.RED"),
    (ItemsLie(real=1), "object", {"real": 1}),
    (ReversedList([1, 2, 3]), "array", [3, 2, 1]),
    ({"nested": [{"a": [None, False, 0.25]}]}, "object", {"nested": [{"a": [None, False, 0.25]}]}),
]


@pytest.mark.parametrize("value, json_kind, back", CASES)
def test_conversion_rules(value, json_kind, back):
    assert kind(value) == json_kind
    result = roundtrip(value)
    assert result == back and type(result) is type(back)


# A run's input converts each channel's value on its own: it comes out as
# the whole dict's conversion would make it, keys printed alike still collapse
# (such a dict is converted whole), and the depth limit counts from the dict.
@pytest.mark.parametrize("value, json_kind, back", CASES)
def test_a_run_input_converts_as_the_whole_dict(value, json_kind, back):
    channels = {"v": value, "w": [value], "x": {"y": value}}
    assert te.RunConfig("t", input=channels).input == roundtrip(channels)
    for odd in ({1: value, "1": "later"}, {None: value}):
        assert te.RunConfig("t", input=odd).input == roundtrip(odd)


def levels_of(value):
    """How many lists nest in value (read without recursion: Python's own
    comparison would reach its recursion limit first)."""
    n = 0
    while isinstance(value, list):
        value, n = (value[0] if value else None), n + 1
    return n


@pytest.mark.parametrize("levels", [997, 998, 999, 1000])
def test_a_run_input_is_nested_as_deep_as_the_whole_dict(levels):
    deep = []
    for _ in range(levels):
        deep = [deep]
    channels = {"v": deep}
    try:
        expected = levels_of(roundtrip(channels)["v"])
    except ValueError:
        with pytest.raises(ValueError, match="nested deeper than"):
            te.RunConfig("t", input=channels)
    else:
        assert expected == levels + 1
        assert levels_of(te.RunConfig("t", input=channels).input["v"]) == expected


def test_a_run_input_that_changes_while_converted_is_harmless():
    channels = {}

    class Evil:
        def __str__(self):
            channels.clear()
            channels.update({f"k{i}": i for i in range(50)})
            return "evil"

    channels.update({"a": Evil(), "after": [1, 2]})
    assert te.RunConfig("t", input=channels).input == {"a": "evil", "after": [1, 2]}


def test_nan_and_infinity_pass_unchanged():
    assert math.isnan(roundtrip(float("nan")))
    assert roundtrip(float("-inf")) == float("-inf")


@pytest.mark.parametrize("value", [10**400, "\ud800", {"k": "\udfff"}])
def test_cast_errors(value):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class '(int|str)'>"):
        roundtrip(value)


def test_self_containing_containers_raise_instead_of_overflowing():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="nested deeper than"):
        roundtrip(loop)
    d = {}
    d["d"] = d
    with pytest.raises(ValueError, match="nested deeper than"):
        roundtrip(d)
    deep = []
    for _ in range(900):
        deep = [deep]
    assert roundtrip(deep) == deep


def test_key_str_that_mutates_the_dict_is_harmless():
    target = {}

    class Evil:
        def __str__(self):
            target.clear()
            target.update({i: i for i in range(50)})
            return "evil"

        def __hash__(self):
            return 1

    target.update({Evil(): "v", "after": [1, 2]})
    out = roundtrip(target)
    assert out == {"evil": "v", "after": [1, 2]}


def test_value_str_that_shrinks_the_list_is_harmless():
    target = []

    class Shrinker:
        def __str__(self):
            target.clear()
            return "shrunk"

    target.extend([Shrinker(), object(), object()])
    assert roundtrip(target) == ["shrunk"]


def test_errors_inside_str_propagate():
    class Broken:
        def __str__(self):
            raise KeyError("from __str__")

    with pytest.raises(KeyError, match="from __str__"):
        roundtrip({"a": [Broken()]})


def test_unsigned_and_invalid_utf8_from_the_engine():
    assert _t.json_parse("18446744073709551615") == 2**64 - 1
    assert _t.json_parse('{"b": 1, "a": 2}') == {"b": 1, "a": 2}
    assert list(_t.json_parse('{"b": 1, "a": 2}')) == ["b", "a"]  # insertion order survives
    with pytest.raises(UnicodeDecodeError):
        _t.json_bad_utf8_string()


def test_every_read_is_a_fresh_object():
    from tarvello_engine import ChatTool

    tool = ChatTool("n", "", {"a": [1]})
    first, second = tool.parameters, tool.parameters
    assert first == second and first is not second and first["a"] is not second["a"]


def test_documents_nested_too_deep_in_the_engine_raise():
    assert _t.json_parse("[" * 1001 + "]" * 1001) is not None
    for text in ["[" * 1002 + "]" * 1002, '{"a":' * 1002 + "1" + "}" * 1002]:
        with pytest.raises(ValueError, match="^JSON value nested deeper than 1000 levels"):
            _t.json_parse(text)


@pytest.mark.parametrize("as_name", [False, True])
def test_invalid_utf8_deep_in_a_document_raises(as_name):
    with pytest.raises(UnicodeDecodeError):
        _t.json_bad_utf8_nested(as_name)


@pytest.mark.parametrize("length", [0, 1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, 300])
@pytest.mark.parametrize("odd", [None, "é", "\u2014", "\U0001f600", "\x7f"])
@pytest.mark.parametrize("where", ["start", "end"])
def test_text_of_every_length_and_alphabet_comes_back(length, odd, where):
    text = "k" * length
    if odd is not None and length:
        text = odd + text[1:] if where == "start" else text[:-1] + odd
    doc = {text: [text, {text: text}]}
    assert roundtrip(doc) == doc
    assert _t.json_parse(json.dumps(doc)) == doc


@pytest.mark.parametrize(
    "doc",
    [
        # Records whose names repeat, with nested records reusing the same names.
        {"items": [{"id": i, "name": f"n{i}", "dims": {"id": -i, "name": "d"}} for i in range(300)]},
        # One object too big to remember its names, beside small ones.
        {"big": {f"key{i}": i for i in range(200)}, "small": [{"key1": 1, "key2": 2}] * 3},
        # More distinct names than the remembered set holds, in small objects.
        [{f"name{i}": i, "shared": i % 3} for i in range(70_000)],
        # Names alike but for their length or one character.
        [{"a": 1, "aa": 2, "a\x00": 3, "é": 4, "e": 5, "": 6} for _ in range(3)],
    ],
    ids=["records", "big-and-small", "many-names", "near-names"],
)
def test_member_names_come_back_in_order(doc):
    for back in (roundtrip(doc), _t.json_parse(json.dumps(doc))):
        assert back == doc
        pairs = [(back, doc)]
        while pairs:
            got, want = pairs.pop()
            if isinstance(want, dict):
                assert list(got) == list(want)
                pairs.extend((got[k], want[k]) for k in want)
            elif isinstance(want, list):
                pairs.extend(zip(got, want))
