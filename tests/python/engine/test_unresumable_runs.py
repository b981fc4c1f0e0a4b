"""Mistakes that would otherwise pass without a word: resuming a thread that
has nothing to resume, and a pause that no checkpoint store recorded."""
import pytest

import tarvello_engine as te

NO_STORE = r"^node 'n0' interrupted the run, but the engine has no checkpoint store, so the run could never be resumed"


def test_resume_of_a_thread_with_nothing_pending_raises(ask, channel):
    engine = te.GraphEngine.compile(ask, te.NodeContext(), te.InMemoryCheckpointStore())
    assert engine.run(te.RunConfig("t")).interrupted
    assert channel(engine.resume("t", "yes").output, "answer") == "yes"
    # A second answer to the same prompt, or a thread that simply completed.
    with pytest.raises(RuntimeError, match=r"^resume: thread 't' has no pending interrupt .*resume_if_exists=True"):
        engine.resume("t", "again")
    # The thread itself is untouched: its state is still the first answer's.
    assert engine.get_state("t")["channels"]["answer"]["value"] == "yes"


@pytest.mark.asyncio
async def test_resume_async_of_a_completed_thread_raises(ask):
    engine = te.GraphEngine.compile(ask, te.NodeContext(), te.InMemoryCheckpointStore())
    engine.run(te.RunConfig("t"))
    engine.resume("t", "yes")
    with pytest.raises(RuntimeError, match="^resume: thread 't' has no pending interrupt"):
        await engine.resume_async("t", "x")


def _with_and_without_store(ask, start):
    engine = te.GraphEngine.compile(ask, te.NodeContext())
    with pytest.raises(RuntimeError, match=NO_STORE):
        start(engine, te.RunConfig("t"))
    # With a store the same graph pauses, and its pause can be answered.
    engine.set_checkpoint_store(te.InMemoryCheckpointStore())
    assert start(engine, te.RunConfig("t")).interrupted
    assert engine.resume("t", 1).status == te.RunStatus.Completed


@pytest.mark.parametrize("start", [lambda engine, config: engine.run(config),
                                   lambda engine, config: engine.run_stream(config, lambda event: None)],
                         ids=["run", "run_stream"])
def test_a_pause_without_a_checkpoint_store_raises(ask, start):
    _with_and_without_store(ask, start)


@pytest.mark.asyncio
@pytest.mark.parametrize("stream", [False, True], ids=["run_async", "run_stream_async"])
async def test_an_awaited_pause_without_a_checkpoint_store_raises(ask, stream):
    engine = te.GraphEngine.compile(ask, te.NodeContext())
    start = (lambda config: engine.run_stream_async(config, lambda event: None)) if stream else engine.run_async
    with pytest.raises(RuntimeError, match=NO_STORE):
        await start(te.RunConfig("t"))
    engine.set_checkpoint_store(te.InMemoryCheckpointStore())
    assert (await start(te.RunConfig("t"))).interrupted


def test_a_subgraph_pauses_its_parent_which_has_the_store(ask_type):
    """A subgraph's own run keeps no checkpoints; its pause is the parent's."""
    inner = {"nodes": {"ask": {"type": ask_type}},
             "edges": [{"from": te.START_NODE, "to": "ask"}, {"from": "ask", "to": te.END_NODE}]}
    outer = {"channels": {"answer": {}},
             "nodes": {"sub": {"type": "subgraph", "config": {"definition": inner}}},
             "edges": [{"from": te.START_NODE, "to": "sub"}, {"from": "sub", "to": te.END_NODE}]}
    engine = te.GraphEngine.compile(outer, te.NodeContext(), te.InMemoryCheckpointStore())
    paused = engine.run(te.RunConfig("t"))
    assert paused.interrupted and paused.interrupt_node == "sub" and paused.interrupt_value == {"q": 1}
    with pytest.raises(RuntimeError, match="^node 'sub' interrupted the run, but the engine has no checkpoint store"):
        te.GraphEngine.compile(outer, te.NodeContext()).run(te.RunConfig("t"))
