import sys
import traceback

import pytest

import _tarvello_testing as _t  # the test-only extension: its absence fails


@pytest.mark.parametrize(
    "category, code, message, expected",
    [
        ("system", 111, "connect: Connection refused",
         "system error [category=system, code=111]: connect: Connection refused: test category"),
        ("sys\ntem", -3, "tab\there", "system error [category=sys\\x0atem, code=-3]: tab\\x09here: test category"),
        ("cat", 0, "h\u00e9\x7f", "system error [category=cat, code=0]: h\\xc3\\xa9\\x7f: test category"),
    ],
)
def test_system_error_text(category, code, message, expected):
    with pytest.raises(RuntimeError) as info:
        _t.throw_system_error(category, code, message)
    assert type(info.value) is RuntimeError
    assert str(info.value) == expected


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("invalid_argument", ValueError, "bad"),
        ("length_error", ValueError, "bad"),
        ("out_of_range", IndexError, "bad"),
        ("overflow_error", OverflowError, "bad"),
        ("runtime_error", RuntimeError, "bad"),
        ("logic_error", RuntimeError, "bad"),
        ("bad_alloc", MemoryError, None),
        ("unknown", RuntimeError, "Caught an unknown exception!"),
    ],
)
def test_standard_family_and_stored_exceptions(kind, error, message):
    with pytest.raises(error) as raised:
        _t.throw_stored(kind, "bad")
    stored = _t.stored_to_python(kind, "bad")
    assert type(stored) is type(raised.value)
    if message is not None:
        assert str(stored) == str(raised.value) == message
    assert sys.exc_info() == (None, None, None)


def test_empty_stored_exception_is_none():
    assert _t.stored_to_python("empty", "") is None


def test_system_error_through_exception_to_python():
    stored = _t.stored_to_python("system_error", "boom")
    assert type(stored) is RuntimeError
    assert str(stored).startswith("system error [category=system, code=111]: boom")


def test_later_process_wide_translator_is_tried_first():
    # Before registration the system error translator handles the derived class.
    with pytest.raises(RuntimeError, match=r"^system error \[category=generic, code=5\]: late"):
        _t.throw_stored("late_error", "late")
    _t.register_late_translator()
    with pytest.raises(KeyError, match="late"):
        _t.throw_stored("late_error", "late")
    assert type(_t.stored_to_python("late_error", "late")) is KeyError


def test_python_exception_comes_back_identical_with_its_traceback():
    raised = []

    def callback():
        err = ValueError("from python")
        raised.append(err)
        raise err

    back = _t.capture_python_error(callback)
    assert back is raised[0]
    frames = traceback.extract_tb(back.__traceback__)
    assert any(f.name == "callback" for f in frames)


def test_make_python_exception():
    err = _t.make_exception(LookupError, "text")
    assert type(err) is LookupError and err.args == ("text",)
    assert _t.make_exception(LookupError, None).args == (None,)
    with pytest.raises(ValueError, match="invalid literal"):
        _t.make_exception(int, "a failing construction raises")
