"""The provider hook phases around llm_call's provider calls, against the
loopback fake vendor."""
import json
import sys
from pathlib import Path

import pytest

import tarvello_engine as te
from tarvello_engine import _tarvello as t

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "peers"))
from fake_vendor_pytest import _vendor_process, vendor  # noqa: E402,F401

P = t.HookPhase
GRAPH = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"model": {"type": "llm_call"}},
    "edges": [{"from": te.START_NODE, "to": "model"}, {"from": "model", "to": te.END_NODE}],
}


def hook(definition_id, phase, target="recorder", **fields):
    d = t.HookDefinitionData()
    d.definition_id, d.phase, d.target_id = definition_id, phase, target
    for k, v in fields.items():
        setattr(d, k, v)
    return t.HookDefinition.create(d)


def engine_for(vendor, runtime):
    source = {"id": "fake-chat", "family": "openai.chat", "revision": 1, "base_url": vendor.base_url + "/v1"}
    provider = t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)),
                                t.ProviderRuntimeOptions("sk-test", 20000))
    engine = te.GraphEngine.compile(GRAPH, te.NodeContext(provider=provider, model="fake-model"))
    engine.set_hook_runtime(runtime)
    return engine


def test_provider_calls_fire_before_and_after_hooks(vendor):
    vendor.script({"text": "Hello."})
    calls = []
    runtime = t.create_hook_runtime([hook("before", P.BeforeProviderRequest), hook("after", P.AfterProviderResponse)],
                                    {"recorder": lambda input, event_type, data: calls.append((event_type, data))})
    engine_for(vendor, runtime).run(te.RunConfig("p1", input={"messages": [{"role": "user", "content": "hi"}]}))
    assert [(event_type, data["node"], data["model"], data.get("outcome")) for event_type, data in calls] == [
        ("provider.before", "model", "fake-model", None), ("provider.after", "model", "fake-model", "completion")]


def test_a_blocked_provider_hook_stops_the_run_before_the_request(vendor):
    def refuse(*args):
        raise PermissionError("no provider calls today")

    runtime = t.create_hook_runtime([hook("guard", P.BeforeProviderRequest, "guard")], {"guard": refuse})
    with pytest.raises(t.HookBoundaryBlocked, match="PermissionError: no provider calls today"):
        engine_for(vendor, runtime).run(te.RunConfig("p2", input={"messages": [{"role": "user", "content": "hi"}]}))
    assert vendor.requests() == []
