"""The local program host: admission, activation, and runs of compiled
programs on the graph engine with interrupts, budgets, cancellation and
failures."""
import gc
import json
import threading
import time

import pytest

import tarvello_engine as te

CHAIN = """program.core("main", program.graph("g").channel("log", {{ reducer: "append", default: [] }})
  {nodes}.chain(START, {names}, END));"""


def chain_program(*types):
    names = [f"n{i}" for i in range(len(types))]
    nodes = "".join(f'.node("{n}", "{t}")' for n, t in zip(names, types))
    return CHAIN.format(nodes=nodes, names=", ".join(f'"{n}"' for n in names))


class Ask(te.GraphNode):
    def run(self, input):
        if input.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", {"question": "ship it?"})
        if input.ctx.resume_value == "bad":
            raise ValueError("not an answer")
        return [te.ChannelWrite("log", [f"answer:{input.ctx.resume_value}"])]


class Slow(te.GraphNode):
    def run(self, input):
        time.sleep(0.05)
        return [te.ChannelWrite("log", ["slow"])]


@pytest.fixture
def kinds(unique, echo_type):
    raised, gate = [], threading.Barrier(2)

    class Boom(te.GraphNode):
        def run(self, input):
            raised.append(ValueError("boom"))
            raise raised[-1]

    class Meet(te.GraphNode):
        def run(self, input):
            gate.wait(timeout=30)
            return [te.ChannelWrite("log", ["met"])]

    names = {"echo": echo_type}
    for key, cls in [("ask", Ask), ("slow", Slow), ("boom", Boom), ("meet", Meet)]:
        names[key] = unique(key)
        te.NodeFactory.register_type(names[key], lambda n, c, ctx, cls=cls: cls(n))
    names["raised"], names["gate"] = raised, gate
    return names


def make_host(kinds):
    builder = te.ProgramRegistryBuilder()
    for key in ("echo", "ask", "slow", "boom", "meet"):
        builder.add_registered_node(kinds[key], "1.0.0", "sha256:" + key)
    return te.LocalProgramHost(builder.build(), "team-a", te.ProgramRunBudget(), scheduler_threads=2)


def admitted(host, kinds, *keys):
    source = te.ProgramSource.from_javascript("p.js", chain_program(*(kinds[k] for k in keys)))
    return host.compile_admit(source, te.ProgramRunBudget())


@pytest.fixture
def host(kinds):
    return make_host(kinds)


@pytest.fixture
def admit(host, kinds):
    return lambda *keys: admitted(host, kinds, *keys)


def budget(**fields):
    b = te.ProgramRunBudget()
    for name, value in fields.items():
        setattr(b, name, value)
    return b


def test_activation_generations_and_rollback(host, admit):
    v1, v2 = admit("echo"), admit("echo", "echo")
    assert host.activation() is None
    assert host.activate(v1, 0) == te.ProgramActivationResult.Activated
    assert host.activate(v1, 0) == te.ProgramActivationResult.AlreadyPresent
    assert host.activate(v2, 0) == te.ProgramActivationResult.Conflict  # stale generation
    assert host.activate(v2, 1) == te.ProgramActivationResult.Activated
    assert host.rollback(v1, 2) == te.ProgramActivationResult.Activated
    active = host.activation()
    assert (active.owner_scope, active.active_version_id, active.generation) == ("team-a", v1.id, 3)
    assert te.ProgramActivation.parse(active.serialize_canonical()).id == active.id
    with pytest.raises(ValueError, match="never active"):
        host.rollback(admit("echo", "echo", "echo"), 3)
    assert v1.owner_scope == "team-a" and te.ProgramVersion.parse(v1.serialize_canonical()).id == v1.id


def test_run_completes_with_output_usage_and_trace(host, admit):
    version = admit("echo", "echo")
    result = host.run(version, {"log": ["in"]}, te.ProgramRunBudget())
    assert result.status == te.ProgramTerminalStatus.Completed
    assert result.output == {"log": ["in", "n0", "n1"]}
    assert result.execution_trace == ["main:n0", "main:n1"]
    assert (result.usage.program_operations, result.usage.core_steps) == (2, 2)
    assert (result.program_version_id, result.attempt, result.failure, result.interrupt) == (version.id, 1, None, None)
    assert te.ProgramResult.parse(result.serialize_canonical()).serialize_canonical() == result.serialize_canonical()

    activation, handle = host.start_active({}, te.ProgramRunBudget()) if host.activate(version, 0) else (None, None)
    assert activation.active_version_id == version.id == handle.program_version_id
    assert handle.wait().status == te.ProgramTerminalStatus.Completed


def test_interrupt_then_resume(host, admit):
    version = admit("echo", "ask", "echo")
    paused = host.run(version, {}, te.ProgramRunBudget())
    assert paused.status == te.ProgramTerminalStatus.Interrupted
    interrupt = paused.interrupt
    assert (interrupt.core_node, interrupt.value) == ("n1", {"question": "ship it?"})
    pending = interrupt.pending_input
    assert (pending.kind, pending.state, pending.payload) == (
        te.ProgramPendingInputKind.Input, te.ProgramPendingState.Awaiting, {"question": "ship it?"})
    assert interrupt.pending_effect is None and pending.expires_at_unix_ms is None
    assert paused.checkpoint.checkpoint_id == pending.call_id

    with pytest.raises(ValueError, match="is not waiting for 'other'"):
        host.resume(paused.run_id, "yes", pending_id="other")
    handle = host.resume(paused.run_id, "yes", pending_id=pending.operation_id)
    done = handle.wait()
    assert done.status == te.ProgramTerminalStatus.Completed and done.attempt == 2
    assert done.output == {"log": ["n0", "answer:yes", "n2"]}
    with pytest.raises(ValueError, match="not waiting for input"):
        host.resume(paused.run_id, "again")
    with pytest.raises(ValueError, match="unknown program run"):
        host.resume("no-such-run", "x")


def test_an_answer_that_fails_in_its_first_step_gives_the_pause_back(host, admit):
    # As for a graph: the failure is that attempt's result, and the run
    # waits for its answer again.
    version = admit("echo", "ask", "echo")
    paused = host.run(version, {}, te.ProgramRunBudget())
    failed = host.resume(paused.run_id, "bad").wait()
    assert failed.status == te.ProgramTerminalStatus.Failed and failed.failure.code == "node_failed"
    done = host.resume(paused.run_id, "yes").wait()
    assert done.status == te.ProgramTerminalStatus.Completed and done.attempt == 3
    assert done.output == {"log": ["n0", "answer:yes", "n2"]}


def test_one_resume_per_pause_whatever_the_threads(host, admit):
    version = admit("ask")
    threads = 8
    for _ in range(200):
        paused = host.run(version, {}, te.ProgramRunBudget())
        gate, won, refused = threading.Barrier(threads), [], []

        def resume(answer):
            gate.wait(timeout=30)
            try:
                won.append(host.resume(paused.run_id, answer))
            except ValueError as e:
                refused.append(str(e))

        workers = [threading.Thread(target=resume, args=(f"a{i}",)) for i in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        assert len(won) == 1 and len(refused) == threads - 1, (len(won), refused)
        assert all("is not waiting for input" in r for r in refused)
        assert len(won[0].wait().output["log"]) == 1


@pytest.mark.parametrize("keys,limits,status", [
    (("echo", "echo"), dict(max_core_steps=1), te.ProgramTerminalStatus.BudgetExhausted),
    (("echo",), dict(max_program_operations=1), te.ProgramTerminalStatus.BudgetExhausted),
    (("slow", "slow", "slow"), dict(wall_time_ms=1), te.ProgramTerminalStatus.TimedOut),
])
def test_budget_limits_end_runs(host, admit, keys, limits, status):
    result = host.run(admit(*keys), {}, budget(**limits))
    assert result.status == status
    # Every limit's end carries a reason to show.
    code = "timed_out" if status == te.ProgramTerminalStatus.TimedOut else "budget_exhausted"
    assert result.failure.code == code and result.failure.message


def counting_program(kind, placement, count=30):
    """`count` nodes of `kind` in a chain: the core itself, or one subgraph node of the core."""
    names = ", ".join(f'"e{i}"' for i in range(count))
    inner = ('program.graph("inner").channel("log", { reducer: "append", default: [] })'
             + "".join(f'.node("e{i}", "{kind}", {{}})' for i in range(count)) + f".chain(START, {names}, END)")
    if placement == "direct":
        return f'program.core("main", {inner});'
    return ('program.core("main", program.graph("g").channel("log", { reducer: "append", default: [] })'
            f'.node("sub", "subgraph", {{ definition: {inner}.definition() }}).chain(START, "sub", END));')


@pytest.mark.parametrize("placement, prefix", [("direct", "main:"), ("subgraph", "main:sub/")])
def test_core_steps_count_every_task_and_are_kept_however_the_run_ends(unique, placement, prefix):
    handles, calls, armed = [], [], []
    started = threading.Event()

    class Count(te.GraphNode):
        """Appends its name; once armed, the third call cancels the run."""

        def run(self, input):
            calls.append(self.name)
            if armed and len(calls) == 3:
                started.wait(30)  # until the handle is known
                handles[0].cancel()
            return [te.ChannelWrite("log", [self.name])]

    kind = unique("count")
    te.NodeFactory.register_type(kind, lambda n, c, ctx: Count(n))
    host = te.LocalProgramHost(te.ProgramRegistryBuilder().add_registered_node(kind, "1", "d").build(), "o",
                               te.ProgramRunBudget(), scheduler_threads=2)
    version = host.compile_admit(te.ProgramSource.from_javascript("p.js", counting_program(kind, placement)),
                                 te.ProgramRunBudget())

    done = host.run(version, {}, te.ProgramRunBudget())
    steps = [prefix + f"e{i}" for i in range(30)] + (["main:sub"] if placement == "subgraph" else [])
    assert done.status == te.ProgramTerminalStatus.Completed and len(done.output["log"]) == 30
    assert (done.usage.core_steps, done.execution_trace) == (len(steps), steps)

    calls.clear()
    limited = host.run(version, {}, budget(max_core_steps=5))
    assert limited.status == te.ProgramTerminalStatus.BudgetExhausted and len(calls) == 5
    assert (limited.usage.core_steps, limited.execution_trace) == (5, steps[:5])
    assert limited.failure.code == "budget_exhausted"

    calls.clear()
    armed.append(True)
    handles.append(host.start(version, {}, te.ProgramRunBudget()))
    started.set()
    cancelled = handles[0].wait()
    assert cancelled.status == te.ProgramTerminalStatus.Cancelled and len(calls) == 3
    assert (cancelled.usage.core_steps, cancelled.execution_trace) == (3, steps[:3])


def test_start_then_cancel(host, admit):
    handle = host.start(admit("slow", "slow", "slow", "slow"), {}, te.ProgramRunBudget())
    assert handle.cancel() is True
    result = handle.wait()
    assert result.status == te.ProgramTerminalStatus.Cancelled
    assert handle.cancel() is False and handle.try_result().status == te.ProgramTerminalStatus.Cancelled


def test_node_error_fails_with_the_same_exception(host, admit, kinds):
    result = host.run(admit("echo", "boom"), {}, te.ProgramRunBudget())
    assert result.status == te.ProgramTerminalStatus.Failed
    failure = result.failure
    assert (failure.code, failure.core_node, failure.attempts) == ("node_failed", "n1", 1)
    assert failure.provider_cause is kinds["raised"][-1] and failure.provider_outcome is None
    assert failure == result.failure and failure != None and failure != "x"  # noqa: E711
    with pytest.raises(TypeError):
        hash(failure)
    again = te.ProgramResult.parse(result.serialize_canonical()).failure
    assert again == failure and again.provider_cause is None


def test_wait_lets_other_threads_run(host, admit, kinds):
    handle = host.start(admit("meet"), {}, te.ProgramRunBudget())
    helper = threading.Thread(target=kinds["gate"].wait, kwargs={"timeout": 30})
    helper.start()
    assert handle.wait().output == {"log": ["met"]}  # the node met the helper while this thread waited
    helper.join()


def test_concurrent_wait_and_cancel(host, admit):
    handle = host.start(admit("slow", "slow", "slow", "slow"), {}, te.ProgramRunBudget())
    results = []
    waiters = [threading.Thread(target=lambda: results.append(handle.wait().status)) for _ in range(4)]
    for w in waiters:
        w.start()
    handle.cancel()
    for w in waiters:
        w.join(30)
    assert results == [te.ProgramTerminalStatus.Cancelled] * 4


def test_handle_outlives_its_host(kinds):
    host = make_host(kinds)
    slow = admitted(host, kinds, "slow", "slow", "slow", "slow")
    handles = [host.start(slow, {}, te.ProgramRunBudget()) for _ in range(3)]  # two run, one queues
    del host, slow
    gc.collect()
    assert [h.wait().status for h in handles] == [te.ProgramTerminalStatus.Cancelled] * 3


@pytest.mark.parametrize("kwargs,error,match", [
    (dict(scheduler_threads=0), ValueError, "scheduler_threads"),
    (dict(scheduler_threads=257), ValueError, "scheduler_threads"),
    (dict(scheduler_threads=-1), TypeError, None),
    (dict(budget_ceiling=budget(max_dynamic_compiles=2**32)), ValueError,
     "^max_dynamic_compiles exceeds uint32 range$"),
    (dict(budget_ceiling=None), RuntimeError, "^$"),
    (dict(registry=None), RuntimeError, "^$"),
])
def test_host_construction_is_checked(kwargs, error, match):
    args = dict(registry=te.ProgramRegistryBuilder().build(), owner_scope="o", budget_ceiling=te.ProgramRunBudget())
    args.update(kwargs)
    with pytest.raises(error, match=match):
        te.LocalProgramHost(**args)
    te.LocalProgramHost(args["registry"] or te.ProgramRegistryBuilder().build(), "o",
                        budget(max_dynamic_compiles=2**32 - 1), scheduler_threads=256)


# A compile is held to the host's ceiling: a request of 0 (no limit) gets the
# ceiling's 300 ms, not the compiler's own 60 s.
@pytest.mark.parametrize("call", ["compile", "compile_admit"])
@pytest.mark.parametrize("requested", [0, 50_000])
def test_budget_ceiling_bounds_compiles(call, requested):
    host = te.LocalProgramHost(te.ProgramRegistryBuilder().build(), "o", budget(wall_time_ms=300))
    source = te.ProgramSource.from_javascript("p.js", 'for (;;) "ab".repeat(4 << 20);')
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^Program compilation failed\nwall_time_limit p.js: "):
        getattr(host, call)(source, budget(wall_time_ms=requested))
    assert time.monotonic() - started < 10


def test_admission_refuses_foreign_bundles(host, kinds):
    other = te.ProgramRegistryBuilder().add_registered_node(kinds["echo"], "9.9.9", "sha256:other").build()
    bundle = te.ProgramCompiler(other).compile(te.ProgramSource.from_javascript("p.js", chain_program(kinds["echo"])))
    with pytest.raises(ValueError, match="Program admission refused\nthe bundle was compiled against another registry"):
        host.admit(bundle)
    with pytest.raises(RuntimeError, match="^Program compilation failed\nunknown_node_type "):
        host.compile(te.ProgramSource.from_javascript("p.js", chain_program("nope")), te.ProgramRunBudget())
    with pytest.raises(TypeError):
        host.compile(source=te.ProgramSource.from_javascript("p.js", "x"), budget=te.ProgramRunBudget())


def test_host_dropped_inside_its_own_program(unique):
    """The last reference to a host goes away inside a node the host runs: the
    host is torn down without the running thread joining itself."""
    holder = []

    class DropHost(te.GraphNode):
        def run(self, input):
            holder.clear()
            gc.collect()
            return [te.ChannelWrite("log", ["dropped"])]

    kind = unique("drop_host")
    te.NodeFactory.register_type(kind, lambda n, c, ctx: DropHost(n))
    holder.append(te.LocalProgramHost(te.ProgramRegistryBuilder().add_registered_node(kind, "1", "d").build(), "o",
                                      te.ProgramRunBudget()))
    version = holder[0].compile_admit(te.ProgramSource.from_javascript("p.js", chain_program(kind)),
                                      te.ProgramRunBudget())
    handle = holder[0].start(version, {}, te.ProgramRunBudget())
    assert handle.wait().status == te.ProgramTerminalStatus.Cancelled
    assert not holder


def test_core_runs_get_the_hosts_native_archive(unique, tmp_path):
    import _tarvello_testing as testing  # the root conftest puts the build's testing dir on sys.path

    archive = te.NativeArchive.provision(str(tmp_path / "archive"), str(tmp_path / "archive.key"), "tenant",
                                         testing.make_validated_descriptor("openai.chat", "demo", 1),
                                         te.NativeArchiveLimits())
    seen = []

    class Look(te.GraphNode):
        def run(self, input):
            seen.append(input.ctx.native_history_archive)
            return []

    kind = unique("look")
    te.NodeFactory.register_type(kind, lambda n, c, ctx: Look(n))
    snapshot = te.ProgramRegistryBuilder().add_registered_node(kind, "1", "d").build()
    for given in (archive, None):
        host = te.LocalProgramHost(snapshot, "o", te.ProgramRunBudget(), native_history_archive=given)
        version = host.compile_admit(te.ProgramSource.from_javascript("p.js", chain_program(kind)),
                                     te.ProgramRunBudget())
        assert host.run(version, {}, te.ProgramRunBudget()).status == te.ProgramTerminalStatus.Completed
    assert seen == [archive, None]


def _reordered(text):
    # The same members with the last one moved first: valid JSON, not canonical.
    record = json.loads(text)
    last = list(record)[-1]
    return json.dumps({last: record[last], **{k: v for k, v in record.items() if k != last}},
                      separators=(",", ":"), ensure_ascii=False)


def _with_member(text, path, value):
    record = json.loads(text)
    inner = record
    for key in path[:-1]:
        inner = inner[key]
    inner[path[-1]] = value
    return json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


@pytest.mark.parametrize("change,error", [
    (lambda t: _with_member(t, ["owner_scope_note"], "x"), "member 'owner_scope_note' is not a member"),
    (lambda t: t.replace(",", ", ", 1), "canonical"),
    (lambda t: t + "\n", "canonical"),
    (_reordered, "canonical"),
], ids=["unknown member", "space", "newline", "member order"])
def test_program_records_parse_only_their_canonical_text(host, admit, change, error):
    version = admit("echo")
    host.activate(version, 0)
    source = te.ProgramSource.from_javascript("p.js", "program.output(1);")
    records = [source, host.compile(source, te.ProgramRunBudget()), version,
               host.run(version, {"log": []}, te.ProgramRunBudget()), host.activation()]
    for record in records:
        cls, text = type(record), record.serialize_canonical()
        assert cls.parse(text).serialize_canonical() == text
        with pytest.raises(ValueError, match=error):
            cls.parse(change(text))
    # A member nested in the record is refused as well.
    result = records[3].serialize_canonical()
    with pytest.raises(ValueError, match="member 'usage.extra' is not a member"):
        te.ProgramResult.parse(_with_member(result, ["usage", "extra"], 1))


@pytest.mark.parametrize("how", ["run", "start_and_wait"])
def test_a_program_that_waits_on_its_own_host_fails_at_once(unique, how):
    """A node calling run (or a handle's wait) on the host that runs it would
    hold the host's only scheduler thread while waiting for a run that needs
    it: it fails at once with a clear error instead of waiting for ever."""
    ref = {}

    class RunsItself(te.GraphNode):
        def run(self, input):
            if input.state.get("log"):
                return None  # an inner run that got started (and was waited for elsewhere)
            if how == "run":
                ref["host"].run(ref["version"], {"log": ["inner"]}, te.ProgramRunBudget())
            else:
                ref["host"].start(ref["version"], {"log": ["inner"]}, te.ProgramRunBudget()).wait()
            return [te.ChannelWrite("log", ["unreachable"])]

    kind = unique("runs_itself")
    te.NodeFactory.register_type(kind, lambda n, c, ctx: RunsItself(n))
    ref["host"] = host = te.LocalProgramHost(te.ProgramRegistryBuilder().add_registered_node(kind, "1", "r").build(),
                                             "o", te.ProgramRunBudget())
    ref["version"] = host.compile_admit(te.ProgramSource.from_javascript("p.js", chain_program(kind)),
                                        te.ProgramRunBudget())
    for _ in range(10):
        handle = host.start(ref["version"], {}, budget(wall_time_ms=2000))
        result = handle.wait()
        assert result.status == te.ProgramTerminalStatus.Failed
        assert result.failure.code == "node_failed"
        assert "cannot wait for a run of the program host that runs it" in result.failure.message
        assert isinstance(result.failure.provider_cause, RuntimeError)
    ref.clear()

