import gc

import pytest

from tarvello_engine import _tarvello as t


def calls(*ids):
    return t.ToolCallList([t.ToolCall(i) for i in ids])


def ids(lst):
    return [c.id for c in lst]


@pytest.mark.parametrize(
    "operation, expected",
    [
        (lambda l: l.append(t.ToolCall("x")), ["a", "b", "c", "x"]),
        (lambda l: l.insert(0, t.ToolCall("x")), ["x", "a", "b", "c"]),
        (lambda l: l.insert(-1, t.ToolCall("x")), ["a", "b", "x", "c"]),
        (lambda l: l.insert(3, t.ToolCall("x")), ["a", "b", "c", "x"]),
        (lambda l: l.pop(), ["a", "b"]),
        (lambda l: l.pop(0), ["b", "c"]),
        (lambda l: l.pop(-2), ["a", "c"]),
        (lambda l: l.__delitem__(1), ["a", "c"]),
        (lambda l: l.__delitem__(slice(None, None, 2)), ["b"]),
        (lambda l: l.__delitem__(slice(None, None, -1)), []),
        (lambda l: l.__setitem__(-1, t.ToolCall("x")), ["a", "b", "x"]),
        (lambda l: l.__setitem__(slice(0, 2), calls("x", "y")), ["x", "y", "c"]),
        (lambda l: l.__setitem__(slice(0, 2), [t.ToolCall("x"), t.ToolCall("y")]), ["x", "y", "c"]),
        (lambda l: l.extend(calls("x")), ["a", "b", "c", "x"]),
        (lambda l: l.extend([t.ToolCall("x")]), ["a", "b", "c", "x"]),
        (lambda l: l.extend(iter([t.ToolCall("x")])), ["a", "b", "c", "x"]),
        (lambda l: l.extend(l), ["a", "b", "c", "a", "b", "c"]),
        (lambda l: l.clear(), []),
    ],
)
def test_list_protocol(operation, expected):
    lst = calls("a", "b", "c")
    operation(lst)
    assert ids(lst) == expected
    assert len(lst) == len(expected) and bool(lst) == bool(expected)


@pytest.mark.parametrize(
    "operation, error",
    [
        (lambda l: l[3], IndexError),
        (lambda l: l[-4], IndexError),
        (lambda l: l.pop(5), IndexError),
        (lambda l: t.ToolCallList().pop(), IndexError),
        (lambda l: l.insert(4, t.ToolCall()), IndexError),
        (lambda l: l.insert(-4, t.ToolCall()), IndexError),
        (lambda l: l.__delitem__(3), IndexError),
        (lambda l: l.__setitem__(3, t.ToolCall()), IndexError),
        (lambda l: l.append("not a call"), TypeError),
    ],
)
def test_list_errors(operation, error):
    lst = calls("a", "b", "c")
    with pytest.raises(error):
        operation(lst)
    assert ids(lst) == ["a", "b", "c"]


def test_slice_assignment_of_other_length_is_refused():
    lst = calls("a", "b", "c")
    with pytest.raises(RuntimeError, match="^Left and right hand size of slice assignment have different sizes!$"):
        lst[0:2] = calls("x")
    assert ids(lst) == ["a", "b", "c"]


def test_extend_rolls_back_when_an_item_does_not_convert():
    lst = calls("a")
    with pytest.raises(RuntimeError, match="Unable to cast"):
        lst.extend([t.ToolCall("x"), t.ToolCall("y"), "z"])
    assert ids(lst) == ["a"]


def test_constructors_copy():
    src = calls("a", "b")
    copy = t.ToolCallList(src)
    copy[0].id = "changed"
    assert ids(src) == ["a", "b"]
    assert ids(t.ToolCallList(iter(src))) == ["a", "b"]
    assert len(t.ToolCallList()) == 0


def test_python_list_converts_but_tuple_does_not():
    message = t.ChatMessage("assistant", "", [t.ToolCall("1"), t.ToolCall("2")])
    assert ids(message.tool_calls) == ["1", "2"]
    with pytest.raises(TypeError, match="incompatible"):
        t.ChatMessage("assistant", "", (t.ToolCall("1"),))
    with pytest.raises(TypeError, match="incompatible"):
        t.ChatMessage("assistant", "", [t.ToolCall("1"), "not a call"])

    class Calls(list):
        pass

    assert ids(t.ChatMessage("assistant", "", Calls([t.ToolCall("3")])).tool_calls) == ["3"]


def test_index_reads_are_views_and_slices_are_copies():
    lst = calls("a", "b")
    lst[0].name = "via view"
    lst[0:1][0].name = "via slice"
    assert lst[0].name == "via view"
    for item in lst:
        item.arguments = "{}"
    assert [c.arguments for c in lst] == ["{}", "{}"]


def test_views_stay_valid_after_growth_and_clear():
    lst = calls("first")
    view = lst[0]
    iterator = iter(lst)
    for i in range(10_000):
        lst.append(t.ToolCall(str(i)))
    assert view.id == "first"
    lst.clear()
    gc.collect()
    assert view.id == "first"
    view.name = "still mine"
    assert view.name == "still mine"
    assert list(iterator) == []
    assert len(lst) == 0


def test_removed_and_replaced_elements_keep_their_views():
    lst = calls("a", "b")
    a, b = lst[0], lst[1]
    popped = lst.pop(0)
    assert popped.id == "a" and a.id == "a"
    lst[0] = t.ToolCall("x")  # replaces in place: the view of that position follows
    assert b.id == "x"
    del lst[0]
    assert b.id == "x"


def test_iteration_survives_mutation_during_iteration():
    lst = calls("a", "b", "c")
    seen = []
    for item in lst:
        seen.append(item.id)
        if len(lst) < 6:
            lst.append(t.ToolCall(item.id + "'"))
        else:
            lst.clear()
    assert seen == ["a", "b", "c", "a'"]


def test_nested_list_view_keeps_its_message_alive():
    view = t.ChatMessage("assistant", "", [t.ToolCall("1")]).tool_calls
    gc.collect()
    view.append(t.ToolCall("2"))
    assert ids(view) == ["1", "2"]


def test_list_of_messages_views_nest():
    messages = t.ChatMessageList([t.ChatMessage("user", "hi")])
    inner = messages[0].tool_calls
    inner.append(t.ToolCall("1"))
    messages.clear()
    inner.append(t.ToolCall("2"))
    assert ids(inner) == ["1", "2"]


@pytest.mark.parametrize(
    "cls, doc",
    [
        (t.ChatMessageList, "Live mutable vector of portable graph ChatMessage values."),
        (t.ChatToolList, "List of ChatTool. Same live-mutation semantics as ChatMessageList."),
        (t.ToolCallList, "List of ToolCall. Same live-mutation semantics as ChatMessageList."),
        (t.ChannelWriteList, "List of ChannelWrite. Same live-mutation semantics as ChatMessageList."),
        (t.SendList, "List of Send. Same live-mutation semantics as ChatMessageList."),
    ],
)
def test_list_classes(cls, doc):
    assert cls.__doc__ == doc
    for missing in ("__eq__", "__contains__", "count", "remove"):
        assert missing not in cls.__dict__
    assert cls.append.__doc__.rstrip().endswith("Add an item to the end of the list")
