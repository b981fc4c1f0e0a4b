"""Every request option reaches the wire as the family's vendor names it
(the names and values are those of the vendors' official clients' request
types), or the request is refused while it is prepared: no option is dropped
in silence."""
import json
import os
import subprocess

import pytest

from tarvello_engine import _tarvello as t

from provider_runtime_helpers import FAMILIES, schema_provider, user


def tool():
    chat_tool = t.ChatTool()
    chat_tool.name = "lookup"
    chat_tool.description = "Looks a thing up."
    chat_tool.parameters = {"type": "object", "properties": {"q": {"type": "string"}}}
    return chat_tool


def record(cls, **fields):
    value = cls()
    for name, field in fields.items():
        setattr(value, name, field)
    return value


def safety(category, threshold):
    return record(t.GeminiSafetySetting, category=category, threshold=threshold)


SCHEMA = {"type": "object", "properties": {"a": {"type": "integer"}}}
FORMAT = record(t.ProviderResponseFormat, kind=t.ProviderResponseFormat.Kind.JsonSchema, schema=SCHEMA)
ROUTING = record(t.OpenRouterRouting, order=["a", "b"])

# Every option of the controls record that shapes the body, with a value.
OPTIONS = {
    "max_tool_calls": 3,
    "reasoning_effort": "low",
    "reasoning_summary": "concise",
    "thinking_budget": 2048,
    "include_thoughts": True,
    "thinking_level": "low",
    "thinking_summaries": False,
    "service_tier": "priority",
    "provider": ROUTING,
    "store": False,
    "chat_reasoning": record(t.ChatReasoningOptions, effort="high", exclude=True),
    "include_reasoning": True,
    "usage_include": True,
    "models": ["m1", "m2"],
    "previous_response_id": "resp_0",
    "parallel_tool_calls": False,
    "verbosity": t.ResponsesVerbosity.Low,
    "truncation": t.ResponsesTruncation.Auto,
    "responses_include": [t.ResponsesInclude.ReasoningEncryptedContent, t.ResponsesInclude.WebSearchSources],
    "thinking_mode": t.MessagesThinkingMode.Adaptive,
    "output_effort": t.MessagesOutputEffort.Max,
    "cache_control": record(t.MessagesCacheControl, ttl=t.MessagesCacheTtl.OneHour),
    "messages_tool_choice": record(t.MessagesToolChoice, mode=t.MessagesToolChoiceMode.Any),
    "gemini_history_mode": t.GeminiHistoryMode.PortableForeign,
    "gemini_thinking_level": t.GeminiThinkingLevel.High,
    "safety_settings": [safety(t.GeminiSafetyCategory.HateSpeech, t.GeminiSafetyThreshold.BlockLowAndAbove)],
    "gemini_tool_choice": record(t.GeminiToolChoice, mode=t.GeminiToolChoiceMode.Validated,
                                 allowed_function_names=["lookup"]),
}

# What each family's body holds for an option (a path and the value there).
# Options sent alike by every family (response_format, required_tool) are
# in the tables below.
WIRE = {
    "openai.chat": {
        "reasoning_effort": (["reasoning_effort"], "low"),
        "service_tier": (["service_tier"], "priority"),
        "provider": (["provider"], {"order": ["a", "b"]}),
        "store": (["store"], False),
        "chat_reasoning": (["reasoning"], {"effort": "high", "exclude": True}),
        "include_reasoning": (["include_reasoning"], True),
        "usage_include": (["usage"], {"include": True}),
        "models": (["models"], ["m1", "m2"]),
        "parallel_tool_calls": (["parallel_tool_calls"], False),
        "verbosity": (["verbosity"], "low"),
    },
    "openai.responses": {
        "max_tool_calls": (["max_tool_calls"], 3),
        "reasoning_effort": (["reasoning", "effort"], "low"),
        "reasoning_summary": (["reasoning", "summary"], "concise"),
        "service_tier": (["service_tier"], "priority"),
        "provider": (["provider"], {"order": ["a", "b"]}),
        "store": (["store"], False),
        "previous_response_id": (["previous_response_id"], "resp_0"),
        "parallel_tool_calls": (["parallel_tool_calls"], False),
        "verbosity": (["text", "verbosity"], "low"),
        "truncation": (["truncation"], "auto"),
        "responses_include": (["include"], ["reasoning.encrypted_content", "web_search_call.action.sources"]),
    },
    "anthropic.messages": {
        "thinking_budget": (["thinking"], {"type": "enabled", "budget_tokens": 2048}),
        "service_tier": (["service_tier"], "priority"),
        "provider": (["provider"], {"order": ["a", "b"]}),
        "parallel_tool_calls": (["tool_choice"], {"type": "auto", "disable_parallel_tool_use": True}),
        "thinking_mode": (["thinking"], {"type": "adaptive"}),
        "output_effort": (["output_config", "effort"], "max"),
        "cache_control": (["cache_control"], {"type": "ephemeral", "ttl": "1h"}),
        "messages_tool_choice": (["tool_choice"], {"type": "any"}),
    },
    "google.generate": {
        "thinking_budget": (["generationConfig", "thinkingConfig", "thinkingBudget"], 2048),
        "include_thoughts": (["generationConfig", "thinkingConfig", "includeThoughts"], True),
        "thinking_level": (["generationConfig", "thinkingConfig", "thinkingLevel"], "LOW"),
        "gemini_history_mode": None,  # how the history is sent; no member of its own
        "gemini_thinking_level": (["generationConfig", "thinkingConfig", "thinkingLevel"], "HIGH"),
        "safety_settings": (["safetySettings"], [{"category": "HARM_CATEGORY_HATE_SPEECH",
                                                  "threshold": "BLOCK_LOW_AND_ABOVE"}]),
        "gemini_tool_choice": (["toolConfig", "functionCallingConfig"], {"mode": "VALIDATED",
                                                                         "allowedFunctionNames": ["lookup"]}),
    },
    "google.interactions": {
        "include_thoughts": (["generation_config", "thinking_summaries"], "auto"),
        "thinking_level": (["generation_config", "thinking_level"], "low"),
        "thinking_summaries": (["generation_config", "thinking_summaries"], "none"),
        "service_tier": (["service_tier"], "standard"),
        "store": (["store"], False),
        "previous_response_id": (["previous_interaction_id"], "resp_0"),
        "gemini_history_mode": None,
        "gemini_thinking_level": (["generation_config", "thinking_level"], "high"),
        "safety_settings": (["safety_settings"], [{"type": "hate_speech", "threshold": "block_low_and_above"}]),
        "gemini_tool_choice": (["generation_config", "tool_choice"], {"allowed_tools": {"mode": "validated",
                                                                                        "tools": ["lookup"]}}),
    },
}
RESPONSE_FORMAT = {
    "openai.chat": (["response_format"], {"type": "json_schema", "json_schema": {"name": "response",
                                                                                 "schema": SCHEMA}}),
    "openai.responses": (["text", "format"], {"type": "json_schema", "name": "response", "schema": SCHEMA}),
    "anthropic.messages": (["output_config", "format"], {"type": "json_schema", "schema": SCHEMA}),
    # JSON Schema goes where the vendor takes JSON Schema, not its OpenAPI subset.
    "google.generate": (["generationConfig", "responseJsonSchema"], SCHEMA),
    "google.interactions": (["response_format"], {"type": "text", "mime_type": "application/json",
                                                  "schema": SCHEMA}),
}
REQUIRED_TOOL = {
    "openai.chat": (["tool_choice"], {"type": "function", "function": {"name": "lookup"}}),
    "openai.responses": (["tool_choice"], {"type": "function", "name": "lookup"}),
    "anthropic.messages": (["tool_choice"], {"type": "tool", "name": "lookup"}),
    "google.generate": (["toolConfig", "functionCallingConfig"], {"mode": "ANY", "allowedFunctionNames": ["lookup"]}),
    "google.interactions": (["generation_config", "tool_choice"], {"allowed_tools": {"mode": "any",
                                                                                     "tools": ["lookup"]}}),
}


def prepare(vendor, family, **options):
    provider = schema_provider(vendor, family)
    controls = t.ProviderControls()
    for name, value in options.items():
        setattr(controls, name, value)
    req = t.make_provider_request(provider, "fake-model", [user("hi")], tools=[tool()], controls=controls)
    return provider.prepare(req)


def body_of(prepared):
    assert prepared.error is None, prepared.error.safe_message
    return json.loads(prepared.encoded_body)


def at(body, path):
    for key in path:
        body = body[key]
    return body


def option_value(family, name):
    # The tiers the policy lists for google.interactions are its own.
    if (family, name) == ("google.interactions", "service_tier"):
        return "standard"
    return OPTIONS[name]


def cases():
    for family in FAMILIES:
        for name, wire in WIRE[family].items():
            yield pytest.param(family, {name: option_value(family, name)}, wire, id="%s-%s" % (family, name))
        yield pytest.param(family, {"response_format": FORMAT}, RESPONSE_FORMAT[family],
                           id="%s-response_format" % family)
        yield pytest.param(family, {"required_tool": "lookup"}, REQUIRED_TOOL[family], id="%s-required_tool" % family)


@pytest.mark.parametrize("family, options, wire", cases())
def test_an_option_of_the_family_changes_the_body(vendor, family, options, wire):
    plain = body_of(prepare(vendor, family))
    body = body_of(prepare(vendor, family, **options))
    if wire is None:
        assert body == plain
        return
    path, value = wire
    assert at(body, path) == value
    # And sent, the vendor receives exactly that body.
    provider = schema_provider(vendor, family)
    prepared = prepare(vendor, family, **options)
    provider.dispatch(prepared)
    assert at(vendor.requests()[-1]["json"], path) == value


@pytest.mark.parametrize("family", FAMILIES)
def test_an_option_the_family_cannot_express_is_refused_at_prepare(vendor, family):
    foreign = sorted(set(OPTIONS) - set(WIRE[family]))
    assert foreign
    for name in foreign:
        prepared = prepare(vendor, family, **{name: OPTIONS[name]})
        assert not prepared.valid and prepared.error is not None, name
        error = prepared.error
        assert error.kind == t.ProviderErrorKind.InvalidRequest
        assert error.retry_safety == t.ProviderRetrySafety.NotSent
        assert error.safe_message == "%s is not an option of %s; the request was not sent" % (name, family)
    assert vendor.requests() == []


REFUSED = [
    ("anthropic.messages", {"thinking_mode": t.MessagesThinkingMode.Manual}, "thinking_mode Manual needs thinking_budget"),
    ("anthropic.messages", {"thinking_mode": t.MessagesThinkingMode.Disabled, "thinking_budget": 2048},
     "thinking_budget applies to thinking_mode Manual only"),
    ("anthropic.messages", {"required_tool": "lookup", "messages_tool_choice": OPTIONS["messages_tool_choice"]},
     "set required_tool or messages_tool_choice, not both"),
    ("anthropic.messages", {"messages_tool_choice": record(t.MessagesToolChoice, mode=t.MessagesToolChoiceMode.Tool)},
     "messages_tool_choice mode Tool needs the tool's name"),
    ("anthropic.messages", {"parallel_tool_calls": True, "messages_tool_choice": record(
        t.MessagesToolChoice, mode=t.MessagesToolChoiceMode.Any, disable_parallel_tool_use=True)},
     "parallel_tool_calls and messages_tool_choice.disable_parallel_tool_use disagree"),
    ("anthropic.messages", {"response_format": t.ProviderResponseFormat()},
     "anthropic.messages takes only a JSON schema response format (kind JsonSchema with a schema)"),
    ("google.generate", {"thinking_level": "low", "gemini_thinking_level": t.GeminiThinkingLevel.High},
     "thinking_level and gemini_thinking_level disagree"),
    ("google.generate", {"thinking_level": "extreme"}, "thinking_level must be one of minimal, low, medium, high"),
    ("google.generate", {"required_tool": "lookup", "gemini_tool_choice": OPTIONS["gemini_tool_choice"]},
     "set required_tool or gemini_tool_choice, not both"),
    ("google.interactions", {"include_thoughts": True, "thinking_summaries": False},
     "thinking_summaries and include_thoughts disagree"),
    # The limits the policy gives the family.
    ("anthropic.messages", {"temperature": 1.5}, "temperature 1.5 is outside anthropic.messages's range [0, 1]"),
    ("openai.chat", {"temperature": -0.1}, "temperature -0.1 is outside openai.chat's range [0, 2]"),
    ("google.generate", {"top_p": 1.01}, "top_p 1.01 is outside google.generate's range [0, 1]"),
    ("anthropic.messages", {"thinking_budget": 512}, "thinking_budget 512 is below anthropic.messages's minimum of 1024"),
    ("anthropic.messages", {"thinking_budget": 2048, "top_p": 0.5},
     "top_p 0.5 is below 0.95, the least anthropic.messages takes with thinking"),
    # Free-text options whose values the policy lists.
    ("openai.chat", {"service_tier": "fastest"},
     'service_tier "fastest" is not one of openai.chat\'s: auto, default, flex, priority'),
    ("google.interactions", {"service_tier": "priority"},
     'service_tier "priority" is not one of google.interactions\'s: standard'),
    ("openai.responses", {"reasoning_effort": "max"},
     'reasoning_effort "max" is not one of openai.responses\'s: none, minimal, low, medium, high, xhigh'),
    ("openai.chat", {"reasoning_effort": "minimal"},
     'reasoning_effort "minimal" is not one of openai.chat\'s: none, low, medium, high, xhigh, max'),
    ("openai.responses", {"reasoning_summary": "brief"},
     'reasoning_summary "brief" is not one of openai.responses\'s: auto, concise, detailed'),
]


# What an MCP server publishes: JSON Schema beyond any vendor's OpenAPI subset.
MCP_SCHEMA = {"type": "object", "additionalProperties": False, "$defs": {"unit": {"enum": ["C", "F"]}},
              "properties": {"city": {"type": ["string", "null"]}, "unit": {"$ref": "#/$defs/unit"}}}
TOOL_SCHEMA_AT = {
    "openai.chat": ["tools", 0, "function", "parameters"],
    "openai.responses": ["tools", 0, "parameters"],
    "anthropic.messages": ["tools", 0, "input_schema"],
    "google.generate": ["tools", 0, "functionDeclarations", 0, "parametersJsonSchema"],
    "google.interactions": ["tools", 0, "parameters"],
}


@pytest.mark.parametrize("family", FAMILIES)
def test_a_tool_schema_goes_where_the_family_takes_json_schema(vendor, family):
    provider = schema_provider(vendor, family)
    lookup = tool()
    lookup.parameters = MCP_SCHEMA
    prepared = provider.prepare(t.make_provider_request(provider, "fake-model", [user("hi")], tools=[lookup]))
    assert at(body_of(prepared), TOOL_SCHEMA_AT[family]) == MCP_SCHEMA


@pytest.mark.parametrize("family, options, message", REFUSED)
def test_options_that_cannot_go_together_are_refused(vendor, family, options, message):
    error = prepare(vendor, family, **options).error
    assert error is not None and error.safe_message == message


@pytest.mark.parametrize("family, model, allowed", [
    ("openai.chat", "gpt-5-mini", False), ("openai.responses", "o3", False),
    ("anthropic.messages", "claude-opus-4-7", False), ("anthropic.messages", "claude-haiku-4-5", True),
])
def test_a_model_that_takes_no_temperature_is_refused_at_prepare(vendor, family, model, allowed):
    provider = schema_provider(vendor, family)
    controls = t.ProviderControls()
    controls.temperature = 0.5
    prepared = provider.prepare(t.make_provider_request(provider, model, [user("hi")], controls=controls))
    if allowed:
        assert prepared.error is None
    else:
        assert prepared.error.safe_message.startswith("model %s takes no temperature" % model)
    assert vendor.requests() == []


@pytest.mark.parametrize("family", FAMILIES)
def test_a_required_tool_needs_the_tools(vendor, family):
    provider = schema_provider(vendor, family)
    controls = t.ProviderControls()
    controls.required_tool = "lookup"
    prepared = provider.prepare(t.make_provider_request(provider, "fake-model", [user("hi")], controls=controls))
    assert prepared.error.safe_message == "required_tool names a tool, but the request carries no tools"


def test_native_only_history_refuses_a_portable_model_turn(vendor):
    answer = t.ChatMessage()
    answer.role, answer.content = "assistant", "an answer from elsewhere"
    for family in ("google.generate", "google.interactions"):
        provider = schema_provider(vendor, family)
        controls = t.ProviderControls()
        controls.gemini_history_mode = t.GeminiHistoryMode.NativeOnly
        messages = [user("hi"), t.portable_message(answer), user("and?")]
        prepared = provider.prepare(t.make_provider_request(provider, "fake-model", messages, controls=controls))
        assert prepared.error is not None and "NativeOnly" in prepared.error.safe_message
        controls.gemini_history_mode = t.GeminiHistoryMode.PortableForeign
        prepared = provider.prepare(t.make_provider_request(provider, "fake-model", messages, controls=controls))
        assert prepared.error is None


# Members of the routing service's API, which the vendors' clients do not know.
ROUTING_SERVICE = {"provider", "chat_reasoning", "include_reasoning", "usage_include", "models"}
PEERS_PYTHON = os.path.join(os.path.dirname(__file__), "..", "..", "..", ".venv-peers", "bin", "python")
OFFICIAL = os.path.join(os.path.dirname(__file__), "official_options.py")


@pytest.mark.skipif(not os.path.exists(PEERS_PYTHON), reason=".venv-peers is missing (make test makes it)")
@pytest.mark.parametrize("family", FAMILIES)
def test_the_official_client_sends_each_option_as_we_do(vendor, family):
    """The vendor's own client, given each option in its own terms, puts
    the same member with the same value into its body as the engine does."""
    wires = {name: wire for name, wire in WIRE[family].items() if wire is not None and name not in ROUTING_SERVICE}
    wires["required_tool"] = REQUIRED_TOOL[family]
    wires["response_format"] = RESPONSE_FORMAT[family]
    names = sorted(wires)
    out = subprocess.run([PEERS_PYTHON, OFFICIAL, vendor.base_url, family, json.dumps(names)],
                         capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [None] * len(names)
    sent = vendor.requests()[-len(names):]
    for name, record in zip(names, sent):
        value = FORMAT if name == "response_format" else "lookup" if name == "required_tool" else \
            option_value(family, name)
        ours = body_of(prepare(vendor, family, **{name: value}))
        path, _ = wires[name]
        theirs = record["json"]
        if family == "google.generate":
            # The REST API reads a member by its proto name or its JSON
            # (lowerCamel) name; the client sends some by the first.
            theirs = camel(theirs)
        assert at(theirs, path) == at(ours, path), name
    # Every request carried the same tool: the client declares it as we do.
    theirs = camel(sent[0]["json"]) if family == "google.generate" else sent[0]["json"]
    assert theirs["tools"] == body_of(prepare(vendor, family))["tools"]


def camel(value):
    if isinstance(value, list):
        return [camel(v) for v in value]
    if not isinstance(value, dict):
        return value
    out = {}
    for key, item in value.items():
        head, *rest = key.split("_")
        out[head + "".join(word.title() for word in rest)] = camel(item)
    return out


# Where each family's body holds the conversation.
HISTORY_AT = {"openai.chat": "messages", "openai.responses": "input", "anthropic.messages": "messages",
              "google.generate": "contents", "google.interactions": "input"}


def conversation():
    """A question, an answer with a tool call, the call's result, a thanks (as official_options.py sends it)."""
    call = t.ToolCall()
    call.id, call.name, call.arguments = "call_1", "lookup", '{"q":"Oslo"}'
    messages = [t.ChatMessage(role="user", content="Weather in Oslo?"),
                t.ChatMessage(role="assistant", content="Checking.", tool_calls=[call]),
                t.ChatMessage(role="tool", content="sunny", tool_call_id="call_1", tool_name="lookup"),
                t.ChatMessage(role="user", content="Thanks.")]
    return [t.portable_message(m) for m in messages]


@pytest.mark.skipif(not os.path.exists(PEERS_PYTHON), reason=".venv-peers is missing (make test makes it)")
@pytest.mark.parametrize("family", FAMILIES)
def test_the_official_client_sends_a_history_as_we_do(vendor, family):
    """A conversation with a tool call, written in the vendor client's own
    request types, reaches the wire as the engine writes the same one."""
    out = subprocess.run([PEERS_PYTHON, OFFICIAL, vendor.base_url, family, json.dumps(["history"])],
                         capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [None]
    theirs = vendor.requests()[-1]["json"]
    if family == "google.generate":
        theirs = camel(theirs)
    provider = schema_provider(vendor, family)
    ours = body_of(provider.prepare(t.make_provider_request(provider, "fake-model", conversation(), tools=[tool()])))
    assert theirs[HISTORY_AT[family]] == ours[HISTORY_AT[family]]
