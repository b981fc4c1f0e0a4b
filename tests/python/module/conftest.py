import asyncio

import pytest
import pytest_asyncio


async def _settle(probe):
    for _ in range(1000):
        if probe.released:
            break
        await asyncio.sleep(0.01)
    assert probe.released
    # The delivery was queued on the loop before the completion let go; one
    # turn of the loop runs it.
    await asyncio.sleep(0)


@pytest.fixture
def settle():
    """Waits until an operation's completion has run, then lets its delivery reach the future."""
    return _settle


@pytest_asyncio.fixture
async def loop_errors():
    """What the running loop reports through its exception handler."""
    reported = []
    asyncio.get_running_loop().set_exception_handler(lambda _loop, context: reported.append(context))
    return reported
