import pytest

import tarvello_engine as te


@pytest.fixture
def loop_errors():
    """What the running loop reports through its exception handler (set inside the test)."""
    import asyncio

    reported = []

    def install():
        asyncio.get_running_loop().set_exception_handler(lambda _loop, context: reported.append(context))
        return reported

    return install


_PROBE = """
import asyncio, tarvello_engine as te
class W(te.GraphNode):
    def run(self, input):
        return None
te.NodeFactory.register_type("probe", lambda name, config, ctx: W(name))
engine = te.GraphEngine.compile({"nodes": {"a": {"type": "probe"}},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}, te.NodeContext())
async def main():
    await engine.run_async(te.RunConfig("probe"))
asyncio.run(main())
"""


@pytest.fixture(scope="session")
def _awaitable_runs_survive():
    import subprocess
    import sys
    from support import child_env

    probe = subprocess.run([sys.executable, "-c", _PROBE], env=child_env(),
                           capture_output=True, text=True, timeout=60)
    return probe.returncode == 0


@pytest.fixture
def needs_awaitable_runs(_awaitable_runs_survive):
    # One awaitable run in a separate interpreter first: an engine build whose
    # awaitable runs abort the process would otherwise take the whole test
    # session down with it.
    if not _awaitable_runs_survive:
        pytest.fail("the engine's awaitable runs abort the process in this build")


class _Ask(te.GraphNode):
    """Pauses until answered, then writes the answer."""

    def run(self, input):
        if input.ctx.resume_value is None:
            raise te.NodeInterrupt("go on?", {"q": 1})
        return [te.ChannelWrite("answer", input.ctx.resume_value)]


@pytest.fixture
def ask_type(node_type):
    """A node type that pauses with "go on?" and writes its answer to `answer`."""
    return node_type(_Ask)


@pytest.fixture
def ask(ask_type, chain):
    """One node of ask_type."""
    return chain(ask_type)
