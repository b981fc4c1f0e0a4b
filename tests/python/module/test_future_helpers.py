import asyncio

import pytest

from tarvello_engine import _tarvello

OUTCOMES = [
    (_tarvello._safe_set_future_result, 1),
    (_tarvello._safe_set_future_exception, KeyError("late")),
]


def _done(future, how):
    if how == "result":
        future.set_result("first")
    elif how == "exception":
        future.set_exception(ValueError("first"))
    else:
        future.cancel()


def _state(future):
    if future.cancelled():
        return "cancelled"
    return ("exception", future.exception()) if future.exception() else ("result", future.result())


@pytest.mark.parametrize("helper, value", OUTCOMES)
@pytest.mark.asyncio
async def test_pending_future_takes_the_outcome(helper, value):
    future = asyncio.get_running_loop().create_future()
    assert helper(future, value) is None
    if isinstance(value, BaseException):
        assert future.exception() is value
    else:
        assert future.result() == value


@pytest.mark.parametrize("how", ["result", "exception", "cancelled"])
@pytest.mark.parametrize("helper, value", OUTCOMES)
@pytest.mark.asyncio
async def test_done_future_is_left_as_it_was(helper, value, how):
    future = asyncio.get_running_loop().create_future()
    _done(future, how)
    before = _state(future)
    assert helper(future, value) is None
    assert _state(future) == before


def test_keyword_arguments():
    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()
        _tarvello._safe_set_future_result(future=future, value="v")
        assert future.result() == "v"
        future = loop.create_future()
        error = OSError("e")
        _tarvello._safe_set_future_exception(future=future, exception=error)
        assert future.exception() is error
    finally:
        loop.close()
