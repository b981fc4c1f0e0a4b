import json

import pytest

from tarvello_engine import _tarvello as t

from provider_runtime_helpers import FAMILIES

ORIGIN = json.loads(t.provider_policy_json())["families"][0]["openrouter_origins"]


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"))


def defaults(**values):
    out = dict.fromkeys(["include_thoughts", "max_output_tokens", "reasoning_effort", "reasoning_enabled",
                         "reasoning_summary", "service_tier", "strict_tools", "temperature", "thinking_budget",
                         "thinking_level", "thinking_summaries", "top_p"])
    out["reasoning_enabled"] = False
    out.update(values)
    return out


def expected_policy():
    """The built-in policy as the documentation tables give it."""
    d = {
        "openai.chat": defaults(),
        "anthropic.messages": defaults(max_output_tokens=1024),
        "openai.responses": defaults(reasoning_effort="low", reasoning_summary="auto", strict_tools=True),
        "google.generate": defaults(include_thoughts=True, max_output_tokens=4096),
        "google.interactions": defaults(max_output_tokens=4096, service_tier="standard", thinking_summaries=True),
    }
    bindings = {"openai.chat": ("max_tokens", "messages", ["usage"]),
                "anthropic.messages": ("max_tokens", "messages", ["usage"]),
                "openai.responses": ("max_output_tokens", "input", ["usage"]),
                "google.generate": ("maxOutputTokens", "contents", ["usageMetadata"]),
                "google.interactions": ("max_output_tokens", "input", ["usage"])}
    anthropic_tools = (
        [{"max_uses": True, "name": "web_search", "type": x}
         for x in ("web_search_20250305", "web_search_20260209", "web_search_20260318")]
        + [{"max_uses": True, "name": "web_fetch", "type": x}
           for x in ("web_fetch_20250910", "web_fetch_20260209", "web_fetch_20260309", "web_fetch_20260318")]
        + [{"max_uses": False, "name": "code_execution", "type": x}
           for x in ("code_execution_20250522", "code_execution_20250825", "code_execution_20260120",
                     "code_execution_20260521")]
        + [{"max_uses": False, "name": "tool_search_tool_regex", "type": "tool_search_tool_regex_20251119"},
           {"max_uses": False, "name": "tool_search_tool_bm25", "type": "tool_search_tool_bm25_20251119"}])
    responses_tools = [{"max_uses": False, "name": x, "type": x}
                       for x in ("web_search", "image_generation", "file_search", "tool_search", "shell")]
    stops = {
        "openai.chat": {"content_filter": "ContentFilter", "context_length_exceeded": "ContextLimit",
                        "length": "MaxTokens", "pause_turn": "PauseTurn", "refusal": "Refusal", "stop": "EndTurn",
                        "tool_calls": "ToolUse"},
        "anthropic.messages": {"end_turn": "EndTurn", "max_tokens": "MaxTokens",
                               "model_context_window_exceeded": "ContextLimit", "pause_turn": "PauseTurn",
                               "refusal": "Refusal", "stop_sequence": "StopSequence", "tool_use": "ToolUse"},
        "openai.responses": {"completed": "EndTurn", "content_filter": "ContentFilter",
                             "max_output_tokens": "MaxTokens"},
        "google.generate": {"MALFORMED_FUNCTION_CALL": "MalformedCall", "MAX_TOKENS": "MaxTokens",
                            "SAFETY": "ContentFilter", "STOP": "EndTurn"},
        "google.interactions": {"completed": "EndTurn", "max_output_tokens": "MaxTokens",
                                "requires_action": "ToolUse"},
    }
    openai = ("openai.chat", "openai.responses")
    families = []
    for f in FAMILIES:
        cap, messages, usage = bindings[f]
        families.append({
            "bindings": {"max_output_tokens": cap, "messages": messages, "model": "model", "stream": "stream",
                         "usage": usage},
            "defaults": d[f], "family": f,
            "header_version": "2023-06-01" if f == "anthropic.messages" else None,
            "header_versions": ["2023-06-01"] if f == "anthropic.messages" else [],
            "openrouter_origins": ORIGIN if f in openai + ("anthropic.messages",) else [],
            "reasoning_efforts": {"openai.chat": ["none", "low", "medium", "high", "xhigh", "max"],
                                  "openai.responses": ["none", "minimal", "low", "medium", "high", "xhigh"]}.get(f, []),
            "reasoning_summaries": ["auto", "concise", "detailed"] if f == "openai.responses" else [],
            "required_output_cap": f == "anthropic.messages",
            "server_tools": {"anthropic.messages": anthropic_tools, "openai.responses": responses_tools}.get(f, []),
            "service_tiers": (["auto", "default", "flex", "priority"] if f in openai
                              else ["standard"] if f == "google.interactions" else []),
            "stop_reasons": stops[f],
            "temperature_forbidden_model_prefixes": (
                ["gpt-5", "gpt-6", "o1", "o3", "o4"] if f in openai
                else ["claude-opus-4-7", "claude-opus-4-8", "claude-opus-5", "claude-sonnet-5", "claude-fable-"]
                if f == "anthropic.messages" else []),
            "temperature_range": [0, 1] if f == "anthropic.messages" else [0, 2],
            "thinking_levels": ["minimal", "low", "medium", "high"] if f.startswith("google.") else [],
            "thinking_minimum": 1024 if f == "anthropic.messages" else 0,
            "thinking_top_p_minimum": 0.95 if f == "anthropic.messages" else 0,
            "top_p_range": [0, 1],
        })
    models = [{"defaults": d[f], "family": f, "input_limit": i, "model": m, "output_limit": o}
              for f, m, i, o in [("openai.chat", "gpt-6-luna", 922000, 128000),
                                 ("openai.responses", "gpt-6-luna", 922000, 128000),
                                 ("anthropic.messages", "claude-haiku-4-5-20251001", 200000, 64000),
                                 ("google.generate", "gemini-2.5-flash-lite", 1048576, 65536),
                                 ("google.interactions", "gemini-2.5-flash-lite", 1048576, 65536)]]
    return {"families": families, "models": models, "revision": 4, "version": 1}


def expected_codec_defaults():
    keys = ["chat_text_request_bytes", "descriptor_bytes", "descriptor_depth", "image_decoded_bytes", "json_bytes",
            "json_depth", "native_bytes", "native_depth", "native_members", "policy_bytes", "policy_depth",
            "request_bytes", "request_messages", "request_parts", "request_tools"]
    admission = [67108864, 1048576, 64, 16777216, 67108864, 256, 134217728, 256, 1048576, 1048576, 64, 67108864,
                 1000000, 10000000, 1000000]
    resources = [1048576, 65536, 16, 5242880, 1048576, 64, 33554432, 64, 1048576, 1048576, 32, 16777216, 100000,
                 1000000, 100000]
    return {"admission": dict(zip(keys, admission)), "resources": dict(zip(keys, resources)), "version": 1}


def test_policy_document_byte_for_byte():
    text = t.provider_policy_json()
    assert text == canonical(expected_policy())
    assert len(ORIGIN) == 1 and ORIGIN[0].startswith("https://") and ORIGIN[0].count("/") == 2


def test_codec_defaults_document_byte_for_byte():
    text = t.provider_codec_defaults_json()
    assert len(text.encode()) == 760
    assert text == canonical(expected_codec_defaults())
    assert json.loads(text)["resources"]["json_depth"] == 64


def test_documents_load_as_the_builtin_policy():
    loaded = t.load_provider_policy(t.provider_policy_json(), t.provider_codec_defaults_json())
    assert loaded.identity == t.builtin_provider_policy().identity
    assert len(loaded.identity) == 32
    assert t.builtin_provider_policy() is not t.builtin_provider_policy()


SOURCE = {"id": "d1", "family": "openai.chat", "revision": 2, "base_url": "https://api.example.test/v1/"}


def load(**changes):
    source = dict(SOURCE, **changes)
    return t.load_provider_descriptor(json.dumps({k: v for k, v in source.items() if v is not None}))


def test_descriptor_fields():
    d = load()
    assert (d.id, d.revision, d.family, d.base_url) == ("d1", 2, "openai.chat", "https://api.example.test/v1")


@pytest.mark.parametrize("changes,message", [
    ({"family": "acme.chat"}, 'descriptor.family: family "acme.chat" is not in the policy; its families are: '
                              'openai.chat, anthropic.messages, openai.responses, google.generate, google.interactions'),
    ({"base_url": "file:///etc/passwd"}, "descriptor.scheme: base_url must use http or https"),
    ({"base_url": "gopher://example.test"}, "descriptor.scheme: base_url must use http or https"),
    ({"base_url": "https://user:pw@example.test"}, "descriptor.base_url: base_url must not carry credentials"),
    ({"base_url": "https://example.test/v1?key=x"}, "descriptor.base_url: base_url must not carry a query or fragment"),
    ({"headers": {"x-ok": "a\r\nx-evil: 1"}}, "descriptor.header: header value holds CR, LF or NUL"),
    ({"headers": {"x-bad\nname": "v"}}, "descriptor.header: invalid header name"),
    ({"headers": {"Authorization": "Bearer x"}},
     "descriptor.header: header is reserved; credentials come from the runtime options"),
    ({"api_key_env": "HOME"},
     'descriptor.environment: the policy names no variable "HOME" for family openai.chat; it allows "OPENAI_API_KEY"'),
    ({"extra": 1}, 'descriptor.member: unknown member "extra"'),
    ({"revision": 0}, "descriptor.member: revision must be a positive integer"),
])
def test_descriptor_load_errors(changes, message):
    with pytest.raises(ValueError) as info:
        load(**changes)
    assert str(info.value) == message


def test_descriptor_text_errors():
    with pytest.raises(ValueError, match=r"^descriptor\.json: "):
        t.load_provider_descriptor("{not json")
    with pytest.raises(ValueError, match=r"^policy\.family: "):
        t.load_provider_policy('{"families":[{"family":"x"}],"version":1}', t.provider_codec_defaults_json())


def test_deployment_headers_only_from_what_the_policy_names(monkeypatch):
    source = json.dumps(dict(SOURCE, family="anthropic.messages"))
    monkeypatch.setenv("ANTHROPIC_BETA", "beta-from-env")
    assert t.load_provider_descriptor_with_environment_headers(source).family == "anthropic.messages"
    env = t.ProviderDeploymentHeaderEnvironment()
    env.anthropic_workspace_id = "ws-1"
    t.load_provider_descriptor_with_deployment_headers(source, [], env)
    with pytest.raises(ValueError, match="the policy names no such deployment header"):
        t.load_provider_descriptor_with_environment_headers(source, [("x-other", "v")])
    with pytest.raises(ValueError, match="CR, LF or NUL"):
        t.load_provider_descriptor_with_environment_headers(source, [("anthropic-beta", "a\nb")])
    with pytest.raises(TypeError):
        t.load_provider_descriptor_with_deployment_headers(source, [])


def test_deployment_headers_reach_the_wire(vendor):
    source = json.dumps({"id": "a", "family": "anthropic.messages", "revision": 1,
                         "base_url": vendor.base_url + "/v1", "headers": {"x-team": "blue"}})
    env = t.ProviderDeploymentHeaderEnvironment()
    env.anthropic_beta = "tools-2026"
    d = t.load_provider_descriptor_with_deployment_headers(source, [("anthropic-beta", "override")], env)
    provider = t.SchemaProvider(d, t.ProviderRuntimeOptions("sk-test-key"))
    cm = t.ChatMessage()
    cm.role, cm.content = "user", "hi"
    provider.invoke(t.make_provider_request(provider, "m", [t.portable_message(cm)]))
    headers = vendor.requests()[-1]["headers"]
    assert headers["anthropic-beta"] == "override" and headers["x-team"] == "blue"


def _say_hi(provider):
    cm = t.ChatMessage()
    cm.role, cm.content = "user", "hi"
    return provider.invoke(t.make_provider_request(provider, "m", [t.portable_message(cm)]))


def test_api_key_from_the_named_variable_only(vendor, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-env-123456")
    source = {"id": "e", "family": "openai.chat", "revision": 1, "base_url": vendor.base_url + "/v1",
              "api_key_env": "OPENAI_API_KEY"}
    assert _say_hi(t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)))).failure is None
    assert vendor.requests()[-1]["headers"]["authorization"] == "Bearer sk-from-env-123456"


@pytest.mark.parametrize("family, variable", [("openai.chat", "OPENAI_API_KEY"),
                                              ("anthropic.messages", "ANTHROPIC_API_KEY"),
                                              ("google.generate", "GEMINI_API_KEY")])
@pytest.mark.parametrize("named", [False, True], ids=["no api_key_env", "variable unset"])
def test_a_missing_api_key_is_named_before_sending(vendor, monkeypatch, family, variable, named):
    """Without a key the request is not sent; the failure says which setting
    or variable is missing (the family's variable is read only when named)."""
    monkeypatch.setenv(variable, "" if named else "sk-set-but-not-named")
    source = {"id": "e", "family": family, "revision": 1, "base_url": vendor.base_url + "/v1"}
    if named:
        source["api_key_env"] = variable
    outcome = _say_hi(t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)), t.ProviderRuntimeOptions()))
    error = outcome.failure.error
    assert error.kind == t.ProviderErrorKind.InvalidConfig and error.retry_safety == t.ProviderRetrySafety.NotSent
    assert error.safe_message.startswith("no API key for provider 'e' (family %s): " % family)
    assert "ProviderRuntimeOptions.api_key" in error.safe_message
    assert ("the descriptor reads %s, which is unset" if named else '"api_key_env": "%s"') % variable \
        in error.safe_message
    assert vendor.requests() == []


@pytest.mark.parametrize("load", [
    lambda text: t.load_provider_descriptor(text),
    lambda text: t.load_provider_policy(text, "{}"),
    lambda text: t.load_provider_runtime_policy(text, "{}"),
], ids=["descriptor", "policy", "runtime_policy"])
def test_a_text_of_invalid_utf8_is_named_not_quoted(load):
    with pytest.raises(ValueError) as info:
        load(b'{"id": "\xff\xfe"}')
    message = str(info.value)
    assert message.startswith(("descriptor.json: ", "policy.json: ", "runtime_policy.json: ")), message
    assert "UTF-8" in message


def test_runtime_policy_loading():
    assert isinstance(t.builtin_provider_runtime_policy(), t.ProviderRuntimePolicy)
    with pytest.raises(ValueError, match=r"^runtime_policy\.version: unsupported version$"):
        t.load_provider_runtime_policy('{"version":2}', "{}")
