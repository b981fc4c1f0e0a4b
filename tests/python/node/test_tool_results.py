"""What a Python tool's execute() may return, under the built-in tool_dispatch
node: one table of results run with no checkpoint store and with the in-memory,
SQLite and PostgreSQL stores. Each row has one outcome whatever the store, the
state stays readable afterwards, and no text anywhere is the binding library's."""
import json
import sys
import uuid
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "engine"))
from _checkpoint_db import pg_uri  # noqa: E402

BINDING_LIBRARY_TEXT = ("pybind11", "PYBIND11", "C++ type", "Unable to cast")
MUST = "execute() must return str (or bytes)"


async def _unawaited():
    return "never runs"


def _raise():
    raise ValueError("boom")


# (id, what execute returns or does, tool message content, tool_status, warned)
ROWS = [
    ("str", lambda: "héllo", "héllo", "succeeded", False),
    ("utf8-bytes", lambda: "héllo".encode(), "héllo", "succeeded", False),
    ("raw-bytes", lambda: b"\xff\xfe raw",
     "error: tool 'x' returned bytes that are not UTF-8 text; execute() must return str (or bytes holding UTF-8 text)",
     "failed", True),
    ("lone-surrogate", lambda: "a\ud800b",
     f"error: tool 'x' returned a str that cannot be encoded as UTF-8 (it holds a lone surrogate); {MUST}",
     "failed", True),
    ("dict", lambda: {"a": 1}, f"error: tool 'x' returned dict; {MUST}", "failed", True),
    ("list", lambda: [1, 2], f"error: tool 'x' returned list; {MUST}", "failed", True),
    ("int", lambda: 3, f"error: tool 'x' returned int; {MUST}", "failed", True),
    ("None", lambda: None, f"error: tool 'x' returned None; {MUST}", "failed", True),
    ("coroutine", _unawaited,
     "error: tool 'x' returned a coroutine; execute() must be synchronous (def execute, not async def); "
     "an AsyncTool already runs it on the tool thread pool", "failed", True),
    ("raises", _raise, "error: ValueError: boom", "failed", False),
]

STORES = ["none", "memory", "sqlite", "postgres"]


def make_store(kind, tmp_path):
    if kind == "none":
        return None
    if kind == "memory":
        return te.InMemoryCheckpointStore()
    if kind == "sqlite":
        return te.SqliteCheckpointStore(str(tmp_path / "tools.db"))
    return te.PostgresCheckpointStore(pg_uri(), 1)


def tool_of(base, produce):
    class Produces(base):
        def execute(self, args):
            return produce()

    return Produces("x")


GRAPH = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"tools": {"type": "tool_dispatch"}},
    "edges": [{"from": te.START_NODE, "to": "tools"}, {"from": "tools", "to": te.END_NODE}],
}
ASKED = [{"role": "user", "content": "go"},
         {"role": "assistant", "content": "", "tool_calls": [{"id": "1", "name": "x", "arguments": "{}"}]}]


def messages_of(state):
    value = state["channels"]["messages"]
    return value["value"] if isinstance(value, dict) and "value" in value else value


@pytest.mark.parametrize("store_kind", STORES)
@pytest.mark.parametrize("base", [te.Tool, te.AsyncTool], ids=["Tool", "AsyncTool"])
@pytest.mark.parametrize("row", ROWS, ids=[row[0] for row in ROWS])
def test_every_tool_result_has_one_outcome_and_leaves_state_readable(tmp_path, store_kind, base, row):
    _, produce, content, status, warned = row
    store = make_store(store_kind, tmp_path)
    ctx = te.NodeContext()
    ctx._pytools = [tool_of(base, produce)]
    engine = te.GraphEngine.compile(GRAPH, ctx, store) if store else te.GraphEngine.compile(GRAPH, ctx)
    thread = f"tool-results-{uuid.uuid4().hex[:12]}"

    with _expect_warning(warned, content) as seen:
        result = engine.run(te.RunConfig(thread, input={"messages": ASKED}))

    assert result.status == te.RunStatus.Completed
    answer = messages_of(result.output)[-1]
    assert (answer["role"], answer["content"], answer["tool_status"]) == ("tool", content, status)
    texts = [json.dumps(result.output)] + [str(w.message) for w in seen]
    if store is not None:
        state = engine.get_state(thread)
        assert messages_of(state)[-1]["content"] == content
        history = engine.get_state_history(thread)
        assert history
        texts += [json.dumps(state)] + [json.dumps(c.channel_values) for c in history]
    for text in texts:
        assert not any(banned in text for banned in BINDING_LIBRARY_TEXT), text
    # A coroutine is closed, not left for Python to warn about as never awaited.
    assert not any("never awaited" in str(w.message) for w in seen)


class _expect_warning:
    """pytest.warns for a RuntimeWarning with exactly the tool message's text
    (less its "error: " prefix), or a record that must stay empty."""

    def __init__(self, warned, content):
        self.warned, self.text = warned, content[len("error: "):]

    def __enter__(self):
        import warnings

        self._catch = warnings.catch_warnings(record=True)
        self.records = self._catch.__enter__()
        warnings.simplefilter("always")
        return self.records

    def __exit__(self, *exc):
        self._catch.__exit__(*exc)
        if exc[0] is not None:
            return False
        mine = [w for w in self.records if issubclass(w.category, RuntimeWarning) and str(w.message) == self.text]
        if self.warned:
            assert len(mine) == 1, [str(w.message) for w in self.records]
            assert mine[0].filename.endswith("test_tool_results.py")  # points at the tool's execute
        else:
            assert not self.records, [str(w.message) for w in self.records]
        return False


def test_a_warning_filtered_into_an_error_still_tells_the_model_in_these_words(channel):
    import warnings

    ctx = te.NodeContext()
    ctx._pytools = [tool_of(te.Tool, lambda: {"a": 1})]
    engine = te.GraphEngine.compile(GRAPH, ctx)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        result = engine.run(te.RunConfig("filtered", input={"messages": ASKED}))
    answer = channel(result.output, "messages")[-1]
    assert answer["content"] == f"error: RuntimeWarning: tool 'x' returned dict; {MUST}"
    assert answer["tool_status"] == "failed"


def test_a_tool_name_of_the_wrong_type_is_named_in_these_words():
    # (A get_definition of the wrong type: test_llm_nodes.py, where a model asks for it.)
    class Broken(te.Tool):
        def get_name(self):
            return 5

    ctx = te.NodeContext()
    ctx._pytools = [Broken("x")]
    # compile reads every tool's name (two of one name are refused there).
    with pytest.raises(RuntimeError, match="^tool of class .*Broken: get_name\\(\\) returned int; it must return str$") as info:
        te.GraphEngine.compile(GRAPH, ctx)
    assert not any(banned in str(info.value) for banned in BINDING_LIBRARY_TEXT)


def _asks(self, args):
    raise te.NodeInterrupt("may I?")


def _takes_nothing(self):
    return "never runs"


@pytest.mark.parametrize("base", [te.Tool, te.AsyncTool], ids=["Tool", "AsyncTool"])
@pytest.mark.parametrize("execute, content, warning", [
    (_asks, "error: NodeInterrupt: may I?",
     "tool 'x' raised NodeInterrupt, but a tool cannot pause the run (the model is told the call failed); to ask "
     "a human before a tool runs, set a tool gate (GraphEngine.set_tool_gate) that returns "
     "ToolDecision.interrupt(reason, payload), or raise NodeInterrupt from a graph node"),
    (_takes_nothing, "error: TypeError: _takes_nothing() takes 1 positional argument but 2 were given",
     "tool 'x': execute could not be called (_takes_nothing() takes 1 positional argument but 2 were given); it is "
     "called as execute(self, args), args being the decoded arguments of the model's call"),
], ids=["NodeInterrupt", "signature"])
def test_a_tool_that_cannot_work_as_written_warns_the_developer(base, execute, content, warning, channel):
    import warnings

    tool = type("Misused", (base,), {"execute": execute})("x")
    ctx = te.NodeContext()
    ctx._pytools = [tool]
    engine = te.GraphEngine.compile(GRAPH, ctx)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = engine.run(te.RunConfig("misused", input={"messages": ASKED}))
    assert result.status == te.RunStatus.Completed and not result.interrupted
    answer = channel(result.output, "messages")[-1]
    assert (answer["content"], answer["tool_status"]) == (content, "failed")
    assert [str(w.message) for w in seen] == [warning]
    assert seen[0].category is RuntimeWarning and seen[0].filename.endswith("test_tool_results.py")
