"""Common mistakes get a message that names what is wrong and how to mend it."""
import builtins
import os
import subprocess
import sys
import tempfile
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
