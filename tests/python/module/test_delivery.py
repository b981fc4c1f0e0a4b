import asyncio
import sys
import threading
import time
import traceback

import pytest

import _tarvello_testing as t  # the test-only extension: its absence fails


@pytest.mark.parametrize("delay_ms", [0, 20])
@pytest.mark.asyncio
async def test_value_is_delivered(delay_ms):
    assert await t.spawn_value("done", delay_ms=delay_ms) == "done"


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("invalid_argument", ValueError, "bad input"),
        ("runtime_error", RuntimeError, "bad input"),
        ("system_error", RuntimeError, "system error [category=system, code=111]: bad input"),
        ("unknown", RuntimeError, "Caught an unknown exception!"),
    ],
)
@pytest.mark.asyncio
async def test_cpp_failure_arrives_translated(kind, error, message):
    with pytest.raises(error) as info:
        await t.spawn_error(kind, "bad input", delay_ms=5)
    assert type(info.value) is error
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("delay_ms", [0, 20])
@pytest.mark.asyncio
async def test_python_failure_arrives_as_the_same_object(delay_ms):
    raised = []

    def failing_node():
        error = KeyError("missing channel")
        raised.append(error)
        raise error

    with pytest.raises(KeyError) as info:
        await t.spawn_python_error(failing_node, delay_ms=delay_ms)
    assert info.value is raised[0]
    frames = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "failing_node" in frames


@pytest.mark.parametrize(
    "kind, cause",
    [("python", OverflowError), ("cpp", type(None))],
)
@pytest.mark.asyncio
async def test_unconvertible_result_arrives_as_runtime_error(kind, cause):
    with pytest.raises(RuntimeError, match="outcome could not be delivered") as info:
        await t.spawn_unconvertible(kind)
    assert isinstance(info.value.__cause__, cause)
    # The worker goes on serving.
    assert await t.spawn_value("next") == "next"


@pytest.mark.asyncio
async def test_worker_survives_a_throwing_handler():
    t.post_throwing_handler()
    t.post_throwing_handler()
    assert await t.spawn_value("alive", delay_ms=5) == "alive"


@pytest.mark.asyncio
async def test_fifty_operations_overlap():
    barrier = t.Barrier(50)
    # Each waits until all 50 have started: only possible when they overlap.
    results = await asyncio.gather(*[t.spawn_barrier(barrier) for _ in range(50)])
    assert results == [True] * 50
    assert barrier.arrived == 50


@pytest.mark.parametrize("delay_ms", [0, 20])
@pytest.mark.asyncio
async def test_events_arrive_on_the_loop_thread_before_the_result(delay_ms):
    seen = []
    future = t.spawn_value(
        "end",
        events=["a", "b", "c"],
        on_event=lambda event: seen.append((event, threading.get_ident(), future.done())),
        delay_ms=delay_ms,
    )
    assert await future == "end"
    loop_thread = threading.get_ident()
    assert seen == [(e, loop_thread, False) for e in "abc"]


@pytest.mark.asyncio
async def test_raising_event_callback_does_not_stop_the_operation(loop_errors):
    def callback(event):
        raise ValueError(event)

    assert await t.spawn_ticker(callback, 1, 3) == 3
    await asyncio.sleep(0)
    assert [str(c["exception"]) for c in loop_errors] == ["tick 0", "tick 1", "tick 2"]


def test_closed_loop_drops_outcome_and_events(monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    loop = asyncio.new_event_loop()
    events, probe = [], t.Probe()

    async def start():
        return t.spawn_value("lost", events=["a", "b"], on_event=events.append, delay_ms=50, probe=probe)

    future = loop.run_until_complete(start())
    loop.close()
    for _ in range(1000):
        if probe.released:
            break
        time.sleep(0.01)
    assert probe.released
    assert not future.done() and events == [] and unraisable == []
    # The worker goes on serving other loops.
    other = asyncio.new_event_loop()
    try:
        assert other.run_until_complete(_spawn_value("again")) == "again"
    finally:
        other.close()


async def _spawn_value(value):
    return await t.spawn_value(value)
