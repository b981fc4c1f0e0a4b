"""validate() agrees with compile() about built-in nodes: their config checks
are errors, tools an llm_call names but the context lacks are warnings, and
parallel intent classifiers overwriting one route channel are reported."""
import re

import pytest

import tarvello_engine as te


def parallel(node_type, config, count=1):
    """START fans out to `count` nodes of the type, each to END."""
    nodes = {f"m{i}": {"type": node_type, "config": config} for i in range(count)}
    return {"channels": {"messages": {"reducer": "append"}},
            "nodes": nodes,
            "edges": [{"from": te.START_NODE, "to": n} for n in nodes] + [{"from": n, "to": te.END_NODE} for n in nodes]}


@pytest.mark.parametrize("node_type, config, refused", [
    ("llm_call", {"max_output_tokens": -5}, "config.max_output_tokens must be a positive integer"),
    ("llm_call", {"stream": "yes"}, "config.stream must be a boolean"),
    ("llm_call", {"tools": "search"}, "config.tools must be a list of tool names"),
    ("intent_classifier", {}, "intents"),
    *[("llm_call", {"max_output_tokens": bad}, "config.max_output_tokens must be a positive integer")
      for bad in (0, -5, 1.5, True, "5")],
    ("llm_call", {"max_tokens": 5}, "config.max_tokens is not a key of llm_call (its keys: model, instructions, "
                                    "stream, max_output_tokens, temperature, messages_channel, tools)"),
    ("llm_call", {"modle": "m"}, "config.modle is not a key of llm_call"),
    ("intent_classifier", {"intents": ["a"], "route": "pick"},
     "config.route is not a key of intent_classifier (its keys: model, instructions, stream, max_output_tokens, "
     "temperature, messages_channel, intents, route_channel, default)"),
])
def test_a_config_compile_refuses_is_a_validation_error(node_type, config, refused):
    definition = parallel(node_type, config)
    report = te.validate(definition)
    assert not report
    [finding] = report.errors()
    assert (finding.code, finding.path) == ("E13", "nodes.m0.config")
    assert refused in finding.message and finding.witness == {"node": "m0", "type": node_type}
    with pytest.raises(RuntimeError, match=re.escape(refused)):
        te.GraphEngine.compile(definition, te.NodeContext())


@pytest.mark.parametrize("node_type, config", [("llm_call", {}), ("intent_classifier", {"intents": ["a"]})])
@pytest.mark.parametrize("tokens", [1, 5, 2**31, 2**63 - 1])
def test_every_positive_max_output_tokens_is_accepted(node_type, config, tokens):
    definition = parallel(node_type, {**config, "max_output_tokens": tokens})
    assert te.validate(definition).diagnostics == []
    te.GraphEngine.compile(definition, te.NodeContext())


class Search(te.Tool):
    def execute(self, args):
        return "found"


def test_tools_the_context_does_not_hold_are_warned_about():
    ctx = te.NodeContext()
    ctx._pytools = [Search("search")]
    definition = parallel("llm_call", {"tools": ["serch", "search"]})
    report = te.validate(definition, ctx)
    assert report  # a warning, not an error: compile() accepts it
    [finding] = report.warnings()
    assert (finding.code, finding.path) == ("E14", "nodes.m0.config.tools")
    assert finding.witness == {"node": "m0", "tool": "serch", "held": ["search"]}
    # Without a context nothing can be looked up.
    assert te.validate(definition).diagnostics == []
    te.GraphEngine.compile(definition, ctx)


@pytest.mark.parametrize("config, channel", [({"intents": ["a", "b"]}, "route"),
                                             ({"intents": ["a", "b"], "route_channel": "pick"}, "pick")])
def test_parallel_intent_classifiers_on_one_route_channel_get_e12(config, channel):
    [finding] = te.validate(parallel("intent_classifier", config, 2)).warnings()
    assert finding.code == "E12" and finding.witness == {"channel": channel, "nodes": ["m0", "m1"]}
    assert "only the last value in task order is kept" in finding.message
    # One classifier, or a channel with a reducer, is fine.
    assert te.validate(parallel("intent_classifier", config, 1)).diagnostics == []
    declared = parallel("intent_classifier", config, 2)
    declared["channels"][channel] = {"reducer": "append"}
    assert te.validate(declared).diagnostics == []
