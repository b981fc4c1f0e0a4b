"""What a run promises beyond its channels: usage and provider outcomes, typed
messages, the values stream, declarative retries, routing and joins, cancellation."""
import json

import pytest

import _tarvello_testing as testing
import tarvello_engine as te


def message(role, text):
    return testing.make_message(json.dumps({"role": role, "parts": [{"type": "text", "value": text}]}))


def usage(tokens_in, tokens_out):
    return testing.make_usage(json.dumps({"input_total": {"value": tokens_in}, "output_total": {"value": tokens_out},
                                          "stage": "Final"}))


class Charging(te.GraphNode):
    """Charges usage and records one outcome per run, and notes what it saw."""

    def __init__(self, name, seen):
        super().__init__()
        self.name, self.seen = name, seen

    def run(self, input):
        ctx = input.ctx
        self.seen.append((self.name, ctx.usage is not None, len(input.state.provider_outcomes())))
        ctx.usage.add(usage(2, 3))
        testing.outcomes_append(ctx.provider_outcomes, testing.make_outcome(json.dumps({"completion": {}})))
        return [te.ChannelWrite("messages", [{"role": "assistant", "content": self.name}])]


@pytest.fixture
def charging(node_type, chain):
    seen = []
    kind = node_type(Charging, seen)
    definition = chain(kind, kind)
    definition["channels"] = {"messages": {"reducer": "append", "default": []}}
    return te.GraphEngine.compile(definition, te.NodeContext()), seen


def test_result_carries_usage_outcomes_and_typed_messages(charging):
    engine, seen = charging
    result = engine.run(te.RunConfig("u1", {"messages": [{"role": "user", "content": "hi"}]}))
    # The engine made an accumulator for the run; the second node sees the first's outcome.
    assert seen == [("n0", True, 0), ("n1", True, 1)]
    assert result.usage.input_total.value == 4 and result.usage.output_total.value == 6
    assert len(result.provider_outcomes) == 2
    assert [(m.role, m.parts[0].value) for m in result.native_messages] == [
        (te.ProviderRole.User, "hi"), (te.ProviderRole.Assistant, "n0"), (te.ProviderRole.Assistant, "n1")]


def test_supplied_collectors_total_across_runs_and_results_keep_their_own(charging):
    engine, _ = charging
    config = te.RunConfig("u2")
    config.usage, config.provider_outcomes = te.UsageAccumulator(), te.ProviderOutcomes()
    engine.run(config)
    second = engine.run(config)
    assert config.usage.total_tokens_wide == 20  # four charges of 5
    assert len(config.provider_outcomes.snapshot()) == 4
    assert len(second.provider_outcomes) == 2  # only this run's


def test_a_subgraphs_run_books_into_the_runs_collectors(node_type, chain):
    seen = []
    kind = node_type(Charging, seen)
    inner = chain(kind, kind)
    inner["channels"] = {"messages": {"reducer": "append", "default": []}}
    outer = {"channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": {"sub": {"type": "subgraph", "config": {"definition": inner}}},
             "edges": [{"from": te.START_NODE, "to": "sub"}, {"from": "sub", "to": te.END_NODE}]}
    config = te.RunConfig("s")
    config.usage, config.provider_outcomes = te.UsageAccumulator(), te.ProviderOutcomes()
    result = te.GraphEngine.compile(outer, te.NodeContext()).run(config)
    # The nested run's next node sees what the first booked, and both book as the run's own nodes do.
    assert seen == [("n0", True, 0), ("n1", True, 1)]
    assert len(config.provider_outcomes.snapshot()) == len(result.provider_outcomes) == 2
    assert config.usage.total_tokens_wide == result.usage.input_total.value + result.usage.output_total.value == 10


def test_provider_messages_replace_the_messages_channel(charging, channel):
    engine, _ = charging
    config = te.RunConfig("p1", {"messages": [{"role": "user", "content": "added"}]})
    config.provider_messages = [message("System", "typed"), message("User", "history")]
    result = engine.run(config)
    contents = [m["content"] for m in channel(result.output, "messages")]
    assert contents == ["typed", "history", "added", "n0", "n1"]
    assert [m.parts[0].value for m in result.native_messages][:2] == ["typed", "history"]


class Counter(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("n", (input.state.get("n") or 0) + 1)]


@pytest.mark.parametrize("mode, values", [(te.StreamMode.VALUES, True), (te.StreamMode.UPDATES, False)])
def test_values_mode_streams_the_whole_state_after_each_step(node_type, chain, mode, values):
    kind = node_type(Counter)
    engine = te.GraphEngine.compile(chain(kind, kind, kind), te.NodeContext())
    events = []
    engine.run_stream(te.RunConfig("v1", stream_mode=mode), events.append)
    states = [e.data for e in events if e.node_name == ""]
    if values:
        assert [s["values"]["n"] for s in states] == [1, 2, 3] and [s["step"] for s in states] == [1, 2, 3]
        assert len(events) == 3
    else:
        assert states == [] and len(events) == 3  # one CHANNEL_WRITE per node


class Flaky(te.GraphNode):
    def __init__(self, name, calls):
        super().__init__()
        self.calls = calls

    def run(self, input):
        self.calls.append(1)
        raise ValueError("flaky")


@pytest.mark.parametrize("declared, engine_default, node_override, attempts", [
    (None, None, None, 1),
    ({"max_retries": 2, "initial_delay_ms": 0}, None, None, 3),
    ({"max_retries": 2, "initial_delay_ms": 0}, 4, None, 3),  # the definition beats the runtime default
    (None, 1, None, 2),
    ({"max_retries": 2, "initial_delay_ms": 0}, None, 0, 1),  # set_node_retry_policy beats both
])
def test_retry_policy_from_the_definition(node_type, chain, declared, engine_default, node_override, attempts):
    calls = []
    definition = chain(node_type(Flaky, calls))
    if declared is not None:
        definition["nodes"]["n0"]["retry_policy"] = declared
    engine = te.GraphEngine.compile(definition, te.NodeContext())

    def policy(retries):
        p = te.RetryPolicy()
        p.max_retries, p.initial_delay_ms = retries, 0
        return p

    if engine_default is not None:
        engine.set_retry_policy(policy(engine_default))
    if node_override is not None:
        engine.set_node_retry_policy("n0", policy(node_override))
    with pytest.raises(ValueError, match="flaky") as raised:
        engine.run(te.RunConfig("r1"))
    assert raised.value.attempts == attempts == len(calls)


@pytest.mark.parametrize("policy", [5, {"max_retries": -1}, {"max_retries": 1.5}, {"retries": 1}])
def test_malformed_retry_policy_is_refused(node_type, chain, policy):
    definition = chain(node_type(Counter))
    definition["nodes"]["n0"]["retry_policy"] = policy
    with pytest.raises(RuntimeError, match="retry_policy"):
        te.GraphEngine.compile(definition, te.NodeContext())
    first = te.validate(definition).errors()[0]  # the node is left out, so its edges dangle too
    assert (first.code, first.path) == ("E2", "nodes.n0") and "retry_policy" in first.message


class Redirect(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("route", input.state.get("next") or "go")]


@pytest.fixture
def routed(node_type):
    """__start__ and n0 both route on the channel 'route'; only 'go' has a target."""
    definition = {
        "channels": {"route": {}, "next": {}},
        "nodes": {"n0": {"type": node_type(Redirect)}, "n1": {"type": node_type(Counter)}},
        "edges": [{"from": "n1", "to": te.END_NODE}],
        "conditional_edges": [
            {"from": te.START_NODE, "condition": "route_channel", "routes": {"go": "n0"}},
            {"from": "n0", "condition": "route_channel", "routes": {"go": "n1"}},
        ],
    }
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    engine.set_checkpoint_store(te.InMemoryCheckpointStore())
    return engine


NO_ROUTE = "returned 'nowhere', which is none of its routes"


@pytest.mark.parametrize("given, trace", [
    ({"route": "go"}, ["n0", "n1"]),
    ({"route": "nowhere"}, None),                  # at the start
    ({"route": "go", "next": "nowhere"}, None),    # mid-run, after n0
])
def test_a_route_that_matches_nothing_fails_the_run(routed, given, trace):
    if trace is None:
        with pytest.raises(RuntimeError, match=NO_ROUTE):
            routed.run(te.RunConfig("r", given))
    else:
        assert routed.run(te.RunConfig("r", given)).execution_trace == trace


@pytest.mark.parametrize("route, next_nodes", [("go", ["n1"]), ("nowhere", None)])
def test_update_state_as_node_routes_as_the_run_would(routed, route, next_nodes):
    routed.run(te.RunConfig("u", {"route": "go"}))  # an update needs a thread to update
    if next_nodes is None:
        saved = len(routed.get_state_history("u"))
        with pytest.raises(RuntimeError, match=NO_ROUTE):
            routed.update_state("u", {"route": route}, as_node="n0")
        assert len(routed.get_state_history("u")) == saved  # nothing was saved
    else:
        routed.update_state("u", {"route": route}, as_node="n0")
        assert routed.get_state("u")["next_nodes"] == next_nodes


class Tick(te.GraphNode):
    def __init__(self, name):
        super().__init__()
        self.name = name

    def run(self, input):
        return [te.ChannelWrite("log", [self.name])]


def test_a_join_into_the_end_ends_the_run(node_type):
    kind = node_type(Tick)
    definition = {
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {"a": {"type": kind}, "b": {"type": kind}},
        "edges": [{"from": te.START_NODE, "to": "a"}, {"from": te.START_NODE, "to": "b"},
                  {"from": ["a", "b"], "to": te.END_NODE}],
    }
    assert te.validate(definition)
    result = te.GraphEngine.compile(definition, te.NodeContext()).run(te.RunConfig("j"))
    assert result.status == te.RunStatus.Completed and sorted(result.execution_trace) == ["a", "b"]


def test_a_join_whose_source_never_runs_is_refused(node_type):
    kind = node_type(Tick)
    definition = {
        "nodes": {"a": {"type": kind}, "b": {"type": kind}, "c": {"type": kind}},
        "edges": [{"from": te.START_NODE, "to": "a"}, {"from": ["a", "b"], "to": "c"}, {"from": "c", "to": te.END_NODE}],
    }
    errors = te.validate(definition).errors()
    assert [(d.code, d.witness) for d in errors] == [("E10", {"barrier": "c", "source": "b"})]
    with pytest.raises(RuntimeError, match="E10"):
        te.GraphEngine.compile(definition, te.NodeContext())


class CancelsItself(te.GraphNode):
    def run(self, input):
        input.ctx.cancel_token.cancel()
        return [te.ChannelWrite("n", 1)]


def test_a_run_cancelled_during_its_last_step_ends_cancelled(node_type, chain):
    engine = te.GraphEngine.compile(chain(node_type(CancelsItself)), te.NodeContext())
    store = te.InMemoryCheckpointStore()
    engine.set_checkpoint_store(store)
    with pytest.raises(RuntimeError, match="cancelled"):
        engine.run(te.RunConfig("c1"))
    phases = [c.interrupt_phase for c in engine.get_state_history("c1")]
    assert te.CheckpointPhase.Completed not in phases
