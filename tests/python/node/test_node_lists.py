import pytest

from tarvello_engine import _tarvello as t

CW = t.ChannelWrite


def writes(*names):
    return t.ChannelWriteList([CW(n, i) for i, n in enumerate(names)])


def channels(lst):
    return [w.channel for w in lst]


def test_conversion_from_python_lists():
    assert len(t.ChannelWriteList([CW("a", 1), CW("b", 2)])) == 2
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        t.ChannelWriteList([CW("a", 1), 3])
    result = t.NodeResult(writes=[CW("a", 1)], sends=[t.Send("w")])
    assert channels(result.writes) == ["a"] and result.sends[0].target_node == "w"
    with pytest.raises(TypeError):
        t.NodeResult(writes=(CW("a", 1),))
    with pytest.raises(TypeError):
        t.NodeResult(sends=[CW("a", 1)])


def test_index_rules():
    lst = writes("a", "b", "c")
    assert lst[-1].channel == "c"
    with pytest.raises(IndexError):
        lst[3]
    lst.insert(3, CW("d", 0))
    assert channels(lst) == ["a", "b", "c", "d"]
    with pytest.raises(IndexError):
        t.SendList().pop()


def test_element_views_and_copies():
    lst = writes("a", "b", "c")
    lst[0].mode = CW.OVERWRITE
    assert lst[0].mode == CW.OVERWRITE
    lst[1:2][0].mode = CW.OVERWRITE
    popped = lst.pop()
    popped.channel = "changed"
    assert [int(w.mode) for w in lst] == [1, 0]
    assert channels(lst) == ["a", "b"]


def test_view_survives_the_list_changing():
    lst = writes("a", "b")
    view = lst[1]
    lst.append(CW("c", 2))
    lst.clear()
    assert view.channel == "b"
    view.value = {"still": "mine"}
    assert view.value == {"still": "mine"}


def test_extend_rolls_back_on_a_bad_item():
    lst = writes("a")
    with pytest.raises(RuntimeError):
        lst.extend([CW("b", 1), CW("c", 2), "not a write"])
    assert channels(lst) == ["a"]


def test_slice_assignment_of_other_length():
    lst = writes("a", "b", "c")
    with pytest.raises(RuntimeError, match="^Left and right hand size of slice assignment have different sizes!$"):
        lst[0:3] = writes("x", "y")


def test_send_list_protocol():
    lst = t.SendList([t.Send("a"), t.Send("b", {"n": 1})])
    lst[1].input = {"n": 2}
    assert [s.input for s in lst] == [{}, {"n": 2}]
    del lst[0]
    assert [s.target_node for s in lst] == ["b"] and bool(lst)
    assert not t.SendList()
