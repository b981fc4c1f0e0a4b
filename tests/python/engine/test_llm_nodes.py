"""The provider nodes llm_call and intent_classifier over a SchemaProvider
against the loopback fake vendor, in each wire family."""
import json
import sys
import threading
from pathlib import Path

import pytest

import tarvello_engine as te
from tarvello_engine import _tarvello as t

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "peers"))
from fake_vendor_pytest import _vendor_process, vendor  # noqa: E402,F401
from support import agent_graph  # noqa: E402

FAMILIES = ("openai.chat", "anthropic.messages", "openai.responses", "google.generate", "google.interactions")


def provider(vendor, family):
    source = {"id": "fake-" + family, "family": family, "revision": 1, "base_url": vendor.base_url + "/v1"}
    return t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)), t.ProviderRuntimeOptions("sk-test", 20000))


class Weather(te.Tool):
    def __init__(self):
        super().__init__("get_weather", "weather of a city",
                         {"type": "object", "properties": {"city": {"type": "string"}}})
        self.calls = []

    def execute(self, args):
        self.calls.append(args)
        return "sunny in " + args["city"]


AGENT = agent_graph()


def context(vendor, family, tools=()):
    ctx = te.NodeContext(provider=provider(vendor, family), model="fake-model", instructions="be brief")
    ctx._pytools = list(tools)
    return ctx


def ask(text):
    return {"messages": [{"role": "user", "content": text}]}


@pytest.mark.parametrize("family", FAMILIES)
def test_tool_loop_streams_tokens_and_books_usage(vendor, family, channel):
    vendor.script({"kind": "tool_call", "tool": {"name": "get_weather", "arguments": {"city": "Paris"}}},
                  {"text": "Sunny in Paris.", "usage": {"input": 30, "output": 5}})
    weather = Weather()
    engine = te.GraphEngine.compile(AGENT, context(vendor, family, [weather]))
    events = []
    result = engine.run_stream(te.RunConfig("t", input=ask("weather in Paris?")), events.append)

    tokens = [e.data["token"] for e in events if e.type == te.GraphEvent.Type.LLM_TOKEN]
    assert "".join(tokens) == "Sunny in Paris." and len(tokens) > 1
    assert weather.calls == [{"city": "Paris"}]
    messages = channel(result.output, "messages")
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "assistant"]
    assert messages[1]["tool_calls"][0]["name"] == "get_weather" and messages[-1]["content"] == "Sunny in Paris."
    typed = result.native_messages
    assert len(typed) == 4 and typed[-1].role == t.ProviderRole.Assistant
    assert result.usage.input_total.value == 42 and result.usage.output_total.value == 12
    assert len(result.provider_outcomes) == 2
    sent = vendor.requests()
    assert len(sent) == 2 and "sunny in Paris" in sent[1]["body"] and "be brief" in sent[0]["body"]


def test_collect_mode_loop_history_and_shared_collectors(vendor, channel):
    vendor.script({"text": "hello there"})
    definition = json.loads(json.dumps(AGENT))
    definition["nodes"]["model"]["config"] = {"stream": False, "model": "other-model"}
    engine = te.GraphEngine.compile(definition, context(vendor, "openai.chat"))
    config = te.RunConfig("t", input=ask("hi"))
    config.usage, config.provider_outcomes = te.UsageAccumulator(), te.ProviderOutcomes()
    config.provider_loop_history = te.ProviderLoopHistory()
    events = []
    result = engine.run_stream(config, events.append)
    assert not [e for e in events if e.type == te.GraphEvent.Type.LLM_TOKEN]
    assert channel(result.output, "messages")[-1]["content"] == "hello there"
    assert vendor.requests()[0]["json"]["model"] == "other-model"
    assert config.usage.snapshot().total.value == 19
    assert len(config.provider_outcomes.snapshot()) == 1
    entry = config.provider_loop_history.snapshot()["model"]
    assert entry.turns == 1 and len(entry.messages) == 2


def test_cancel_mid_stream_stops_the_run(vendor):
    vendor.script({"chunks": ["tick "], "repeat": 2000, "event_delay_ms": 20})
    engine = te.GraphEngine.compile(AGENT, context(vendor, "anthropic.messages"))
    config = te.RunConfig("t", input=ask("count"))
    config.cancel_token = te.CancelToken()
    tokens = []

    def on_event(event):
        if event.type == te.GraphEvent.Type.LLM_TOKEN:
            tokens.append(event.data["token"])
            if len(tokens) == 3:
                threading.Thread(target=config.cancel_token.cancel).start()

    with pytest.raises(RuntimeError, match="cancelled"):
        engine.run_stream(config, on_event)
    assert 3 <= len(tokens) < 2000


@pytest.mark.parametrize("answer, route", [("billing", "billing"), (" Support. ", "support"), ("no idea", "other")])
def test_intent_classifier_routes_on_the_answer(vendor, node_type, answer, route):
    vendor.script({"text": answer})
    seen = []

    class Mark(te.GraphNode):
        def run(self, input):
            seen.append(self.name)
            return []

    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}, "route": {}},
        "nodes": {
            "classify": {"type": "intent_classifier",
                         "config": {"intents": {"billing": "money matters", "support": "help"}, "default": "other"}},
            "billing": {"type": node_type(Mark)}, "support": {"type": node_type(Mark)}, "other": {"type": node_type(Mark)},
        },
        "edges": [{"from": te.START_NODE, "to": "classify"}] + [
            {"from": n, "to": te.END_NODE} for n in ("billing", "support", "other")],
        "conditional_edges": [{"from": "classify", "condition": "route_channel",
                               "routes": {k: k for k in ("billing", "support", "other")}}],
    }
    engine = te.GraphEngine.compile(definition, context(vendor, "openai.responses"))
    engine.run(te.RunConfig("t", input=ask("my invoice is wrong")))
    assert seen == [route]
    assert "money matters" in vendor.requests()[0]["body"]


def test_intent_classifier_without_default_names_what_the_answer_named(vendor):
    vendor.script({"text": "billing or support"})
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}, "route": {}},
        "nodes": {"classify": {"type": "intent_classifier", "config": {"intents": ["billing", "support"]}}},
        "edges": [{"from": te.START_NODE, "to": "classify"}, {"from": "classify", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, context(vendor, "openai.responses"))
    with pytest.raises(RuntimeError, match=r"names more than one intent \(billing, support\).*set config \"default\""):
        engine.run(te.RunConfig("t", input=ask("help")))


@pytest.mark.parametrize("store", ["memory", "sqlite"])
def test_resume_from_a_checkpoint_keeps_typed_messages(vendor, node_type, store, tmp_path):
    if store == "sqlite":
        checkpoints = te.SqliteCheckpointStore(str(tmp_path / "c.db"))
    else:
        checkpoints = te.InMemoryCheckpointStore()
    vendor.script({"text": "first answer", "reasoning": {"signature": "sig-kept"}}, {"text": "second answer"})

    class Pause(te.GraphNode):
        def run(self, input):
            if input.ctx.resume_value is None:
                raise te.NodeInterrupt("wait", None)
            return []

    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"a": {"type": "llm_call"}, "pause": {"type": node_type(Pause)}, "b": {"type": "llm_call"}},
        "edges": [{"from": te.START_NODE, "to": "a"}, {"from": "a", "to": "pause"}, {"from": "pause", "to": "b"},
                  {"from": "b", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, context(vendor, "anthropic.messages"), checkpoints)
    paused = engine.run(te.RunConfig("t", input=ask("hi")))
    assert paused.interrupted
    done = engine.resume("t", "go on")
    typed = done.native_messages
    assert [m.role for m in typed] == [t.ProviderRole.User, t.ProviderRole.Assistant, t.ProviderRole.User,
                                       t.ProviderRole.Assistant]
    # The first answer went back to the vendor as the vendor's own message,
    # its thinking signature read back from the checkpoint.
    assert "first answer" in vendor.requests()[1]["body"] and "sig-kept" in vendor.requests()[1]["body"]


def test_errors_without_provider_budget_and_bad_config(vendor):
    engine = te.GraphEngine.compile(AGENT, te.NodeContext(model="m"))
    with pytest.raises(RuntimeError, match="needs a provider"):
        engine.run(te.RunConfig("t", input=ask("hi")))
    vendor.script(*[{"text": "a", "usage": {"input": 50, "output": 50}}] * 2)
    engine = te.GraphEngine.compile(AGENT, context(vendor, "openai.chat"))
    config = te.RunConfig("t", input=ask("hi"))
    # The budget holds the request's input and its answer: the answer may use what the input leaves.
    config.model_token_budget = 100
    engine.run(config)
    assert 0 < json.loads(vendor.requests()[0]["body"])["max_tokens"] < 100
    config.usage = te.UsageAccumulator()
    config.usage.add(engine.run(te.RunConfig("u", input=ask("hi"))).usage)
    with pytest.raises(RuntimeError, match="model token budget of 100 tokens is spent"):
        engine.run(config)
    # A request whose input alone does not fit is not sent.
    config = te.RunConfig("t", input=ask("hi"))
    config.model_token_budget = 10
    with pytest.raises(RuntimeError, match=r"model token budget of 10 tokens has 10 left .* too few for the call's "
                                           r"\d+ input tokens"):
        engine.run(config)
    assert len(vendor.requests()) == 2
    bad = json.loads(json.dumps(AGENT))
    bad["nodes"]["model"]["config"] = {"temperature": "hot"}
    with pytest.raises(RuntimeError, match="temperature"):
        te.GraphEngine.compile(bad, te.NodeContext())


def test_config_schemas_are_exported():
    schemas = te.export_schema()["node_config_schemas"]
    assert "tools" in schemas["llm_call"]["properties"]
    assert schemas["intent_classifier"]["required"] == ["intents"]


@pytest.mark.parametrize("stream", [True, False])
@pytest.mark.parametrize("family", ["openai.responses", "anthropic.messages", "google.generate"])
def test_reasoning_goes_back_verbatim_on_the_next_turn(vendor, family, stream):
    reasoning = {"summary": "need the weather first", "encrypted": "enc-opaque-1", "signature": "sig-opaque-1"}
    vendor.script({"kind": "tool_call", "tool": {"name": "get_weather", "arguments": {"city": "Oslo"}},
                   "reasoning": reasoning}, {"text": "cold"})
    definition = json.loads(json.dumps(AGENT))
    definition["nodes"]["model"]["config"] = {"stream": stream}
    result = te.GraphEngine.compile(definition, context(vendor, family, [Weather()])).run(
        te.RunConfig("t", input=ask("Oslo?")))
    asked = result.native_messages[1]
    assert asked.native is not None and asked.native.complete
    second = vendor.requests()[1]["json"]
    if family == "openai.responses":
        sent = [item for item in second["input"] if item.get("type") == "reasoning"]
        assert sent and sent[0]["encrypted_content"] == "enc-opaque-1"
        assert [type(p).__name__ for p in asked.parts][0] == "Reasoning"
    elif family == "google.generate":
        model = [c for c in second["contents"] if c["role"] == "model"][0]
        assert model["parts"][0] == {"text": "need the weather first", "thought": True,
                                     "thoughtSignature": "sig-opaque-1"}
        assert model["parts"][1]["thoughtSignature"] == "sig-opaque-1"
        assert [type(p).__name__ for p in asked.parts][0] == "Thought"
    else:
        assistant = [m for m in second["messages"] if m["role"] == "assistant"][0]
        assert assistant["content"][0] == {"type": "thinking", "thinking": "need the weather first",
                                           "signature": "sig-opaque-1"}


class Wrapping(t.Provider):
    """A Python provider: sees every request, lets the native one prepare it."""

    def __init__(self, inner):
        super().__init__(inner.family())
        self.inner, self.models = inner, []

    def get_name(self):
        return "wrapping"

    def prepare(self, request):
        self.models.append(len(request.messages))
        return self.inner.prepare(request)


def test_a_python_provider_serves_llm_call(vendor, channel):
    vendor.script({"text": "from python"})
    wrapping = Wrapping(provider(vendor, "google.generate"))
    ctx = te.NodeContext(provider=wrapping, model="fake-model")
    result = te.GraphEngine.compile(AGENT, ctx).run(te.RunConfig("t", input=ask("hi")))
    assert channel(result.output, "messages")[-1]["content"] == "from python"
    assert wrapping.models == [1]


@pytest.mark.parametrize("definition, returned", [(None, "None"), (5, "int"), ({"name": "t"}, "dict")])
def test_a_tool_definition_that_is_no_chat_tool_fails_the_node_naming_the_tool(vendor, definition, returned):
    class Undefined(te.Tool):
        def get_definition(self):
            return definition

    engine = te.GraphEngine.compile(AGENT, context(vendor, "openai.chat", [Undefined("t")]))
    with pytest.raises(RuntimeError) as raised:
        engine.run(te.RunConfig("t", input=ask("hi")))
    assert str(raised.value) == (
        f"tool 't': get_definition() returned {returned}; it must return a ChatTool(name, description, parameters)")
    assert raised.value.node_name == "model"
    assert vendor.requests() == []


def test_a_schema_given_as_json_text_never_reaches_the_vendor(vendor):
    class Texty(te.Tool):
        def get_definition(self):
            return te.ChatTool("t", "", '{"type": "object"}')

    engine = te.GraphEngine.compile(AGENT, context(vendor, "openai.chat", [Texty("t")]))
    with pytest.raises(TypeError, match=r"^tool 't': the parameters of its ChatTool are a string, not a JSON schema "
                                        r"object \(JSON text\? pass json.loads\(text\)\); give the schema as a dict$"):
        engine.run(te.RunConfig("t", input=ask("hi")))
    assert vendor.requests() == []


@pytest.mark.parametrize("message, told", [
    ({"role": "user", "text": "hi"}, "its text goes under 'content', not 'text'"),
    ({"role": "user"}, r"\(its keys: role\)"),
])
def test_a_message_without_content_is_refused_before_the_vendor_is_called(vendor, message, told):
    engine = te.GraphEngine.compile(AGENT, context(vendor, "openai.chat"))
    with pytest.raises(ValueError, match=r"^messages\[1\]: chat message has no 'content' .*" + told) as raised:
        engine.run(te.RunConfig("t", input={"messages": [{"role": "user", "content": "first"}, message]}))
    assert raised.value.node_name == "model"
    assert vendor.requests() == []
