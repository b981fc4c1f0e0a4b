"""Common mistakes get a message that names what is wrong and how to mend it."""
import builtins
import os
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import pytest

import tarvello_engine as te
from support import child_env


class Forgetful(te.Tool):
    def __init__(self):
        self.calls = 0


class Writes(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("total", [1])]


def run_one(node_type, unique, cls, **graph):
    definition = {"nodes": {"n": {"type": node_type(cls)}},
                  "edges": [{"from": te.START_NODE, "to": "n"}, {"from": "n", "to": te.END_NODE}], **graph}
    te.GraphEngine.compile(definition, te.NodeContext()).run(te.RunConfig("t"))


def tool_without_base_init(node_type, unique, tmp_path):
    Forgetful().get_definition()


def input_as_thread_id(node_type, unique, tmp_path):
    te.RunConfig({"who": "Ada"})


def condition_indexing_state(node_type, unique, tmp_path):
    name = unique("needs_x")
    te.ConditionRegistry.register_condition(name, lambda state: state["x"])
    run_one(node_type, unique, Writes, conditional_edges=[
        {"from": "n", "condition": name, "routes": {"a": te.END_NODE}}])


def reducer_without_default(node_type, unique, tmp_path):
    name = unique("sum")
    te.ReducerRegistry.register_reducer(name, lambda current, incoming: current + incoming)
    run_one(node_type, unique, Writes, channels={"total": {"reducer": name}})


def postgres_unknown_option(node_type, unique, tmp_path):
    te.PostgresCheckpointStore("host=127.0.0.1 password=hunter2 colour=blue", 1)


def sqlite_missing_directory(node_type, unique, tmp_path):
    te.SqliteCheckpointStore(str(tmp_path / "absent" / "c.db"))


def sqlite_on_a_directory(node_type, unique, tmp_path):
    te.SqliteCheckpointStore(str(tmp_path))


# Root may write into any folder: a child that has given up root meets the
# folder as other users do, and its error comes back as it was raised.
AS_NOBODY = r"""
import os, sys
import tarvello_engine as te
try:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
except OSError as error:
    print("cannot give up root:", error)
    sys.exit(3)
try:
    te.SqliteCheckpointStore(sys.argv[1])
except Exception as error:
    print(type(error).__name__, error, sep="\n", end="")
"""


def sqlite_read_only(node_type, unique, tmp_path):
    if os.geteuid() != 0:
        folder = tmp_path / "ro"
        folder.mkdir()
        folder.chmod(0o555)
        te.SqliteCheckpointStore(str(folder / "c.db"))
        return
    # tmp_path lies under a folder only root may enter.
    with tempfile.TemporaryDirectory() as outer:
        os.chmod(outer, 0o755)
        folder = Path(outer) / "ro"
        folder.mkdir(mode=0o555)
        out = subprocess.run([sys.executable, "-c", AS_NOBODY, str(folder / "c.db")], capture_output=True,
                             text=True, timeout=60, env=child_env())
    if out.returncode == 3:
        pytest.skip(out.stdout.strip())
    assert out.returncode == 0 and "\n" in out.stdout, out.stdout + out.stderr
    kind, message = out.stdout.split("\n", 1)
    raise getattr(builtins, kind, AssertionError)(message)


# A server that turns a connection away as a full one does.
FULL_SERVER = r"""
import socket, struct
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
print(listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
conn.recv(8192)
fields = b"SFATAL\0VFATAL\0C53300\0Msorry, too many clients already\0\0"
conn.sendall(b"E" + struct.pack("!I", len(fields) + 4) + fields)
conn.close()
"""


def full_server(node_type, unique, tmp_path):
    with subprocess.Popen([sys.executable, "-c", FULL_SERVER], stdout=subprocess.PIPE, text=True) as server:
        port = server.stdout.readline().strip()
        try:
            te.PostgresCheckpointStore(
                f"postgresql://u:pw@127.0.0.1:{port}/d?sslmode=disable&gssencmode=disable", 500)
        finally:
            server.kill()


class Reported(Exception):
    """A message the library hands back without raising it (a diagnostic, a
    result's failure), raised here so that its row reads like the others."""


def first_runtime_warning(action):
    """Runs action and raises the first RuntimeWarning it gave."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        action()
    for w in seen:
        if issubclass(w.category, RuntimeWarning):
            raise w.message


def stored_engine(node_type):
    definition = {"nodes": {"n": {"type": node_type(Writes)}},
                  "edges": [{"from": te.START_NODE, "to": "n"}, {"from": "n", "to": te.END_NODE}]}
    return te.GraphEngine.compile(definition, te.NodeContext(), te.InMemoryCheckpointStore())


def update_state_on_a_mistyped_thread(node_type, unique, tmp_path):
    engine = stored_engine(node_type)
    engine.run(te.RunConfig("thread-1"))
    engine.update_state("thread-l", {"total": [2]})


def fork_onto_its_own_thread(node_type, unique, tmp_path):
    engine = stored_engine(node_type)
    engine.run(te.RunConfig("t"))
    engine.fork("t", "t")


def fork_onto_a_thread_with_history(node_type, unique, tmp_path):
    engine = stored_engine(node_type)
    engine.run(te.RunConfig("t"))
    engine.run(te.RunConfig("other"))
    engine.fork("t", "other")


class ReadsMessages(te.GraphNode):
    def run(self, input):
        input.state.get_messages()


def message_text_not_content(node_type, unique, tmp_path):
    definition = {"nodes": {"n": {"type": node_type(ReadsMessages)}},
                  "edges": [{"from": te.START_NODE, "to": "n"}, {"from": "n", "to": te.END_NODE}]}
    te.GraphEngine.compile(definition, te.NodeContext()).run(
        te.RunConfig("t", input={"messages": [{"role": "user", "text": "hi"}]}))


def tool_schema_as_json_text(node_type, unique, tmp_path):
    te.Tool("search", "finds things", '{"type": "object", "properties": {}}')


def sqlite_empty_path(node_type, unique, tmp_path):
    te.SqliteCheckpointStore(os.environ.get("TARVELLO_UNSET_VARIABLE", ""))


def sqlite_given_a_postgres_uri(node_type, unique, tmp_path):
    te.SqliteCheckpointStore("postgresql://ada:hunter2@127.0.0.1:5432/app")


# The built-in tool dispatch node answering one call of the tool "x".
TOOL_GRAPH = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"tools": {"type": "tool_dispatch"}},
    "edges": [{"from": te.START_NODE, "to": "tools"}, {"from": "tools", "to": te.END_NODE}],
}
ASKED = [{"role": "user", "content": "go"},
         {"role": "assistant", "content": "", "tool_calls": [{"id": "1", "name": "x", "arguments": "{}"}]}]


def dispatch(tools, gate=None):
    ctx = te.NodeContext()
    ctx._pytools = tools
    engine = te.GraphEngine.compile(TOOL_GRAPH, ctx)
    if gate is not None:
        engine.set_tool_gate(gate)
    return engine.run(te.RunConfig("t", input={"messages": ASKED}))


class NoArgs(te.Tool):
    def execute(self):
        return "never"


class Asks(te.Tool):
    def execute(self, args):
        raise te.NodeInterrupt("may I?")


class Echo(te.Tool):
    def execute(self, args):
        return "echo"


def tool_execute_without_args(node_type, unique, tmp_path):
    first_runtime_warning(lambda: dispatch([NoArgs("x")]))


def tool_raising_node_interrupt(node_type, unique, tmp_path):
    first_runtime_warning(lambda: dispatch([Asks("x")]))


def builtin_type_registered_again(node_type, unique, tmp_path):
    te.NodeFactory.register_type("tool_dispatch", lambda name, config, ctx: Writes(name))


def two_tools_one_name(node_type, unique, tmp_path):
    dispatch([Echo("x"), Echo("x")])


def tool_name_with_a_space(node_type, unique, tmp_path):
    dispatch([Echo("look up")])


def no_steps(node_type, unique, tmp_path):
    te.RunConfig("t", max_steps=0)


def negative_steps_assigned(node_type, unique, tmp_path):
    config = te.RunConfig("t")
    config.max_steps = -1


def reducer_run(node_type, unique, writes):
    """A reducer that forgets its return, over `writes` writes of one step."""
    name = unique("keep")

    def keep(current, incoming):
        current + incoming

    class WritesMany(te.GraphNode):
        def run(self, input):
            return [te.ChannelWrite("total", [i]) for i in range(writes)]

    te.ReducerRegistry.register_reducer(name, keep)
    run_one(node_type, unique, WritesMany, channels={"total": {"reducer": name, "default": []}})


def reducer_without_return(node_type, unique, tmp_path):
    first_runtime_warning(lambda: reducer_run(node_type, unique, 1))


def reducer_without_return_written_twice(node_type, unique, tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        reducer_run(node_type, unique, 2)


def allow_all(call, gctx):
    return True


def gate_returning_true(node_type, unique, tmp_path):
    dispatch([Echo("x")], gate=allow_all)


def gate_returning_allow_uncalled(node_type, unique, tmp_path):
    dispatch([Echo("x")], gate=lambda call, gctx: te.ToolDecision.allow)


class Slow(te.GraphNode):
    def run(self, input):
        time.sleep(0.05)
        return [te.ChannelWrite("log", ["slow"])]


def program_timed_out(node_type, unique, tmp_path):
    kind = node_type(Slow)
    host = te.LocalProgramHost(te.ProgramRegistryBuilder().add_registered_node(kind, "1.0.0", "sha256:slow").build(),
                               "team", te.ProgramRunBudget())
    text = ('program.core("main", program.graph("g").channel("log", { reducer: "append", default: [] })'
            f'.node("a", "{kind}").node("b", "{kind}").chain(START, "a", "b", END));')
    version = host.compile_admit(te.ProgramSource.from_javascript("p.js", text), te.ProgramRunBudget())
    budget = te.ProgramRunBudget()
    budget.wall_time_ms = 1
    result = host.run(version, {}, budget)
    assert result.status == te.ProgramTerminalStatus.TimedOut
    if result.failure is not None:
        raise Reported(f"{result.failure.code}: {result.failure.message}")


class Plans(te.GraphNode):
    def run(self, input):
        return [te.Send("work", {"item": i}) for i in range(2)]


def planner_without_edge_out(node_type, unique, tmp_path):
    definition = {"nodes": {"plan": {"type": node_type(Plans)}, "work": {"type": node_type(Writes)}},
                  "edges": [{"from": te.START_NODE, "to": "plan"}, {"from": "work", "to": te.END_NODE}]}
    for d in te.validate(definition).warnings():
        if d.code == "E11":
            raise Reported(d.message)


class Answers(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("messages", [{"role": "assistant", "content": "done"}])]


def send_key_written_back(node_type, unique, tmp_path):
    class Hands(te.GraphNode):
        def run(self, input):
            return [te.Send("work", {"messages": [{"role": "user", "content": q}]}) for q in ("a", "b")]

    inner = {"channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": {"answer": {"type": node_type(Answers)}},
             "edges": [{"from": te.START_NODE, "to": "answer"}, {"from": "answer", "to": te.END_NODE}]}
    definition = {"nodes": {"plan": {"type": node_type(Hands)},
                            "work": {"type": "subgraph", "config": {"definition": inner}}},
                  "edges": [{"from": te.START_NODE, "to": "plan"}, {"from": "work", "to": te.END_NODE}]}
    te.GraphEngine.compile(definition, te.NodeContext()).run(te.RunConfig("t"))


def refusing_guard(node_type, unique, tmp_path):
    asked = []

    def closed(input, event_type, data):
        asked.append(event_type)
        raise PermissionError("runs are closed today")

    d = te.HookDefinitionData()
    d.definition_id, d.phase, d.target_id = "closed", te.HookPhase.MessageAdmitted, "closed"
    d.delivery, d.failure_mode = te.HookDelivery.BlockingMandatory, te.HookFailureMode.FailClosed
    d.idempotency = te.HookIdempotency.NonIdempotent  # as the guide's hook() helper
    engine = stored_engine(node_type)
    engine.set_hook_runtime(te.create_hook_runtime([te.HookDefinition.create(d)], {"closed": closed}))
    try:
        engine.run(te.RunConfig("t"))
    finally:
        assert len(asked) == 1


@pytest.mark.parametrize("mistake, error, message", [
    (tool_without_base_init, AttributeError, r"Forgetful has no 'name': its __init__ must call super\(\).__init__"),
    (input_as_thread_id, TypeError, r"first argument is the thread id \(a str\), not dict; pass the input by name"),
    (condition_indexing_state, TypeError, r"condition 'needs_x_\d+' raised TypeError: .*subscriptable; read a "
                                                r"channel with state\.get"),
    (reducer_without_default, TypeError, r"reducer 'sum_\d+' of channel 'total'.*\"default\""),
    (postgres_unknown_option, RuntimeError, r'invalid PostgreSQL connection string: .*"colour"'),
    (sqlite_missing_directory, RuntimeError, r'the directory ".*absent" does not exist'),
    (sqlite_on_a_directory, RuntimeError, r"the path is a directory"),
    (sqlite_read_only, RuntimeError, r'the directory ".*ro" is not writable'),
    (full_server, RuntimeError, r"too many clients already; pool_size=500 .*lower pool_size"),
    # No silent mistake that loses or mixes data.
    (update_state_on_a_mistyped_thread, ValueError, r"^update_state: thread 'thread-l' has no checkpoint to update"),
    (fork_onto_its_own_thread, ValueError, r"^fork: the new thread id is the source thread 't'; a fork needs"),
    (fork_onto_a_thread_with_history, ValueError, r"^fork: thread 'other' already has checkpoints of its own"),
    (message_text_not_content, ValueError, r"^messages\[0\]: chat message has no 'content' \(its keys: role, text\); "
                                           r"its text goes under 'content', not 'text'"),
    (tool_schema_as_json_text, TypeError, r"^tool 'search': parameters must be a JSON schema as a dict, not str; "
                                          r"it is JSON text: pass json.loads\(text\)$"),
    (sqlite_empty_path, RuntimeError, r"the path is empty, which SQLite would take as a private temporary database"),
    (sqlite_given_a_postgres_uri, RuntimeError, r"is a PostgreSQL connection URI \(not shown: it may hold a "
                                                r"password\), not a file path"),
    (tool_execute_without_args, RuntimeWarning, r"^tool 'x': execute could not be called \(.*\); it is called as "
                                                r"execute\(self, args\)"),
    (tool_raising_node_interrupt, RuntimeWarning, r"^tool 'x' raised NodeInterrupt, but a tool cannot pause the run "
                                                  r".*GraphEngine.set_tool_gate.*ToolDecision.interrupt"),
    (builtin_type_registered_again, ValueError, r"^node type 'tool_dispatch' is built in; register your node type "
                                                r"under a name of its own"),
    (two_tools_one_name, ValueError, r"^two tools are named 'x'; .*give each tool a name of its own"),
    (tool_name_with_a_space, ValueError, r"^tool name 'look up' is one no model vendor takes: use letters, digits"),
    (no_steps, ValueError, r"^max_steps must be at least 1, not 0"),
    (negative_steps_assigned, ValueError, r"^max_steps must be at least 1, not -1"),
    # Messages that name what to fix.
    (reducer_without_return, RuntimeWarning, r"^reducer 'keep_\d+' of channel 'total' returned None, so the channel "
                                             r"is now None; .*return"),
    (reducer_without_return_written_twice, TypeError, r"^reducer 'keep_\d+' of channel 'total' raised TypeError: .*; "
                                                      r"the channel's value was None, left by an earlier write: a "
                                                      r"reducer that returns None"),
    (gate_returning_true, RuntimeError, r"^Unable to cast Python instance of type <class 'bool'> to ToolDecision: "
                                        r"the tool gate allow_all returned True; a gate must return a ToolDecision"),
    (gate_returning_allow_uncalled, RuntimeError, r"returned .*allow itself, uncalled; a gate must return a "
                                                  r"ToolDecision: ToolDecision.allow\(\)"),
    (program_timed_out, Reported, r"^timed_out: the run passed its wall-time limit of 1 ms$"),
    (planner_without_edge_out, Reported, r"^node 'plan' has no edge out, so the run stops after it unless it "
                                         r"returns a Send or a Command$"),
    # What the docs now say: a Send key is the parent's channel; a guard that refuses is asked once.
    (send_key_written_back, RuntimeError, r"^channel 'messages' has no reducer, but several tasks of one step "
                                          r"wrote it: 'work' \(2 tasks\)"),
    (refusing_guard, te.HookBoundaryBlocked, r"^Hook closed blocked phase"),
], ids=lambda v: getattr(v, "__name__", None))
def test_mistakes_name_the_fault_and_the_fix(mistake, error, message, node_type, unique, tmp_path):
    with pytest.raises(error, match=message) as caught:
        mistake(node_type, unique, tmp_path)
    assert "hunter2" not in str(caught.value)


class Loop(te.GraphNode):
    def run(self, input):
        return None


def test_a_loop_that_never_ends_is_reported(node_type):
    kind = node_type(Loop)
    definition = {"nodes": {"a": {"type": kind}, "b": {"type": kind}, "c": {"type": kind}},
                  "edges": [{"from": te.START_NODE, "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "a"},
                            {"from": te.START_NODE, "to": "c"}, {"from": "c", "to": te.END_NODE}]}
    found = [d for d in te.validate(definition).warnings() if d.code == "E15"]
    assert [(d.witness["nodes"], d.severity) for d in found] == [(["a", "b"], "warning")]
    assert "__end__" in found[0].message and "StepLimit" in found[0].message
    definition["edges"].append({"from": "b", "to": te.END_NODE})
    assert not [d for d in te.validate(definition).warnings() if d.code == "E15"]
