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


class FakeFuture:
    def __init__(self, cancelled):
        self._cancelled = cancelled

    def cancelled(self):
        if isinstance(self._cancelled, BaseException):
            raise self._cancelled
        return self._cancelled


@pytest.mark.parametrize(
    "cancelled, calls",
    [(True, 1), (False, 0), (None, 0), (1, 1), (ValueError("broken future"), 0)],
)
def test_done_callback_reads_cancelled(cancelled, calls):
    cancels = []
    callback = t.cancel_callback(lambda: cancels.append(1))
    assert callback(FakeFuture(cancelled)) is None
    assert len(cancels) == calls


def test_error_from_cancel_reaches_the_caller():
    def cancel():
        raise OSError("token gone")

    with pytest.raises(OSError, match="token gone"):
        t.cancel_callback(cancel)(FakeFuture(True))
