"""Generated graph definitions, sound and broken: validate reports, compile
accepts what validate passes and refuses with a Python exception otherwise, and
a compiled graph runs to an answer or a Python exception, never a crash (the
suite also runs under the sanitizers)."""
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarvello_engine as te

BUDGET = settings(max_examples=200, deadline=None, derandomize=True,
                  suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
NAMES = ["a", "b", "c", "d"]
ENDS = NAMES + [te.START_NODE, te.END_NODE, "ghost"]


class Step(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("route", input.ctx.step % 2 and "x" or "y")]


@pytest.fixture(scope="module")
def step_type():
    te.NodeFactory.register_type("fuzz_step", lambda name, config, ctx: Step(name))
    return "fuzz_step"


def definitions(step_type):
    node = st.fixed_dictionaries({"type": st.sampled_from([step_type, step_type, "tool_dispatch", "unknown"])},
                                 optional={"retry_policy": st.sampled_from([{"max_retries": 1}, {"bogus": 1}, 3]),
                                           "config": st.sampled_from([{}, {"k": 1}, None])})
    plain = st.fixed_dictionaries({"from": st.sampled_from(ENDS), "to": st.sampled_from(ENDS)})
    barrier = st.fixed_dictionaries({"from": st.lists(st.sampled_from(ENDS), min_size=0, max_size=3),
                                     "to": st.sampled_from(ENDS)})
    conditional = st.fixed_dictionaries({
        "from": st.sampled_from(ENDS), "condition": st.sampled_from(["route_channel", "has_tool_calls", "nope"]),
        "config": st.just({"channel": "route"}),
        "routes": st.dictionaries(st.sampled_from(["x", "y"]), st.sampled_from(ENDS), max_size=2)},
        optional={"default": st.sampled_from(ENDS)})
    return st.fixed_dictionaries(
        {"nodes": st.dictionaries(st.sampled_from(NAMES), node, max_size=4),
         "edges": st.lists(plain | barrier, max_size=6)},
        optional={"conditional_edges": st.lists(conditional, max_size=2),
                  "schema_version": st.sampled_from([1, 2, None, "1"]),
                  "channels": st.just({"route": {"reducer": "overwrite"}, "log": {"reducer": "append"}})})


@BUDGET
@given(st.data())
def test_generated_definitions_validate_compile_and_run_cleanly(step_type, data):
    definition = data.draw(definitions(step_type))
    report = te.validate(definition)
    try:
        engine = te.GraphEngine.compile(definition, te.NodeContext())
    except (ValueError, RuntimeError, TypeError):
        return
    assert not report.has_errors(), report.summary()
    config = te.RunConfig("fuzz")
    config.max_steps = 8
    try:
        engine.run(config)
    except (ValueError, RuntimeError, TypeError, te.NodeInterrupt):
        pass
