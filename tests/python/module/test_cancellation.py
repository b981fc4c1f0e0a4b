import asyncio

import pytest

import _tarvello_testing as t  # the test-only extension: its absence fails


@pytest.mark.asyncio
async def test_cancelling_the_future_cancels_the_operation(settle, loop_errors):
    probe = t.Probe()
    future = t.spawn_until_cancelled(probe)
    await asyncio.sleep(0.01)
    future.cancel()
    # The operation sees the cancel, ends, and its outcome meets a done future.
    await settle(probe)
    assert probe.cancelled
    assert future.cancelled()
    assert loop_errors == []  # no InvalidStateError from the late outcome


@pytest.mark.asyncio
async def test_future_completed_normally_does_not_cancel(settle):
    probe = t.Probe()
    future = t.spawn_value("done", probe=probe)
    assert await future == "done"
    await settle(probe)
    assert not probe.cancelled


def test_cancel_tells_the_operation_before_it_returns():
    # No loop iteration between: by then the operation could have finished
    # work its caller was told was cancelled.
    async def main():
        probe = t.Probe()
        future = t.spawn_until_cancelled(probe)
        assert future.cancel()
        assert probe.cancelled and future.cancelled()
        assert not future.cancel()  # a second cancel finds it done

    # A loop of the test's own: asyncio.run would unset the thread's current
    # loop, and the loop left unreferenced would warn in some later test.
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
