import json

import pytest

from tarvello_engine import _tarvello as t

from provider_runtime_helpers import API_KEY, FAMILIES, request, schema_provider, scripted_call, user

MODES = [t.ProviderMode.Collect, t.ProviderMode.Stream]
TEXT = "Hello there, fake vendor speaking."


def check_order(kinds):
    assert kinds[0] == "Begin" and kinds[1] == "MessageBegin"
    first = {k: kinds.index(k) for k in set(kinds)}
    assert first["PartBegin"] < first["PartSeal"] < first["MessageSeal"] < first["Stop"]
    if "PartDelta" in first:
        assert first["PartBegin"] < first["PartDelta"] < first["PartSeal"]


@pytest.mark.parametrize("mode", MODES, ids=["collect", "stream"])
@pytest.mark.parametrize("family", FAMILIES)
def test_text(vendor, family, mode):
    outcome, events = scripted_call(vendor, family, mode, {"text": TEXT, "usage": {"input": 21, "output": 9}})
    assert outcome.failure is None
    completion = outcome.completion
    assert outcome.text == TEXT
    assert completion.stop.kind == t.ProviderStopKind.EndTurn
    assert completion.usage.input_total.value == 21
    assert completion.usage.output_total.value == 9
    assert completion.usage.total.value == 30
    assert completion.usage.stage == t.UsageStage.Final
    assert completion.attempt.attempts == 1
    kinds = [e.kind for e in events]
    check_order(kinds)
    assert kinds[-1] == "Commit"
    assert "".join(e.value.bytes for e in events if e.kind == "PartDelta") == TEXT
    seal = next(e.value for e in events if e.kind == "PartSeal")
    assert seal.snapshot == TEXT
    # The request went out in the family's own form, streamed when asked.
    sent = vendor.requests()[-1]
    assert sent["family"] == family and sent["stream"] == (mode == t.ProviderMode.Stream)


@pytest.mark.parametrize("mode", MODES, ids=["collect", "stream"])
@pytest.mark.parametrize("family", FAMILIES)
def test_tool_call(vendor, family, mode):
    tool = {"name": "get_weather", "id": "call_7", "arguments": {"city": "Oslo", "days": 3}}
    outcome, events = scripted_call(vendor, family, mode, {"kind": "tool_call", "tool": tool})
    completion = outcome.completion
    assert completion.stop.kind == t.ProviderStopKind.ToolUse
    [call] = completion.messages[0].parts
    assert isinstance(call, t.ProviderToolCall)
    assert call.name == "get_weather" and call.id == "call_7"
    assert call.input == {"city": "Oslo", "days": 3}
    begin = next(e.value for e in events if e.kind == "PartBegin")
    assert begin.kind == t.ProviderPartKind.ToolCall and begin.header.name == "get_weather"
    check_order([e.kind for e in events])


@pytest.mark.parametrize("mode", MODES, ids=["collect", "stream"])
@pytest.mark.parametrize("family", FAMILIES)
def test_refusal(vendor, family, mode):
    outcome, events = scripted_call(vendor, family, mode, {"kind": "refusal", "text": "No can do."})
    if family == "google.interactions":
        # The format has no refusal: the vendor failed the interaction (the
        # stream's final interaction carries no step to say why).
        error = outcome.failure.error
        if mode == t.ProviderMode.Collect:
            assert error.kind == t.ProviderErrorKind.InvalidRequest and "No can do." in error.safe_message
        else:
            assert error.kind == t.ProviderErrorKind.RemoteFailure
        assert [e.kind for e in events].count("Fail") == 1 and events[-1].kind == "Fail"
        return
    completion = outcome.completion
    expected = {"google.generate": t.ProviderStopKind.ContentFilter}.get(family, t.ProviderStopKind.Refusal)
    assert completion.stop.kind == expected
    assert events[-1].kind == "Commit"


@pytest.mark.parametrize("mode", MODES, ids=["collect", "stream"])
@pytest.mark.parametrize("family", FAMILIES)
def test_error_body(vendor, family, mode):
    outcome, events = scripted_call(vendor, family, mode, {"kind": "error", "status": 400, "message": "bad field"})
    assert outcome.completion is None
    error = outcome.failure.error
    assert error.kind == t.ProviderErrorKind.InvalidRequest
    assert error.http_status == 400
    assert error.vendor_code
    assert "bad field" in error.safe_message
    assert error.retry_class == t.ProviderRetryClass.Never
    assert [e.kind for e in events] == ["Fail"]
    assert events[0].value.error.http_status == 400


# The fake's google.generate stream is a single chunk, so it has no room for an
# error after the first event.
@pytest.mark.parametrize("family", [f for f in FAMILIES if f != "google.generate"])
def test_error_inside_stream(vendor, family):
    outcome, events = scripted_call(vendor, family, t.ProviderMode.Stream,
                          {"kind": "error", "in_stream": True, "status": 529, "message": "busy"})
    assert outcome.failure is not None
    assert events[-1].kind == "Fail"


@pytest.mark.parametrize("family", FAMILIES)
def test_truncated_stream(vendor, family):
    outcome, events = scripted_call(vendor, family, t.ProviderMode.Stream, {"text": TEXT, "truncate_after": 2})
    failure = outcome.failure
    assert failure.error.kind == t.ProviderErrorKind.Truncated
    assert failure.partial.stop is None
    assert events[-1].kind == "Fail"


@pytest.mark.parametrize("family", FAMILIES)
def test_malformed_stream_is_protocol_corrupt(vendor, family):
    outcome, _ = scripted_call(vendor, family, t.ProviderMode.Stream, {"text": TEXT, "malformed": True})
    assert outcome.failure.error.kind == t.ProviderErrorKind.ProtocolCorrupt


def test_key_is_sent_but_never_shown(vendor):
    vendor.script({"kind": "error", "status": 401, "message": "Incorrect API key provided: " + API_KEY})
    provider = schema_provider(vendor, "openai.chat")
    req = request(provider)
    prepared = provider.prepare(req)
    assert API_KEY not in prepared.encoded_body
    assert API_KEY not in t.Provider.request_digest(prepared)
    outcome = provider.dispatch(prepared)
    error = outcome.failure.error
    assert error.kind == t.ProviderErrorKind.Authentication
    assert API_KEY not in error.safe_message and "[redacted]" in error.safe_message
    assert vendor.requests()[-1]["headers"]["authorization"] == "Bearer " + API_KEY


@pytest.mark.parametrize("family,header", [("anthropic.messages", "x-api-key"), ("google.generate", "x-goog-api-key"),
                                           ("openai.responses", "authorization")])
def test_family_headers(vendor, family, header):
    provider = schema_provider(vendor, family)
    assert provider.invoke(request(provider)).failure is None
    headers = vendor.requests()[-1]["headers"]
    assert API_KEY in headers[header]
    if family == "anthropic.messages":
        assert headers["anthropic-version"] == "2023-06-01"


def test_request_carries_tools_and_controls(vendor):
    provider = schema_provider(vendor, "anthropic.messages")
    tool = t.ChatTool()
    tool.name = "lookup"
    tool.description = "Looks a thing up."
    tool.parameters = {"type": "object", "properties": {"q": {"type": "string"}}}
    controls = t.ProviderControls()
    controls.system = "Be brief."
    controls.temperature = 0.5
    provider.invoke(request(provider, "find it", tools=[tool], controls=controls))
    body = vendor.requests()[-1]["json"]
    assert body["system"] == "Be brief." and body["temperature"] == 0.5
    assert body["max_tokens"] == 1024  # the family's default from the policy
    assert body["tools"][0]["name"] == "lookup"
    assert body["messages"] == [{"role": "user", "content": [{"type": "text", "text": "find it"}]}]


def _with_role(message, role):
    message.role = role
    return message


def _with_call_kind(message, kind):
    call = t.ProviderToolCall()
    call.id, call.name, call.kind = "call_1", "lookup", kind
    call.input = {}
    message.parts = list(message.parts) + [call]
    message.role = t.ProviderRole.Assistant
    return message


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("spoil", [lambda m: _with_role(m, t.ProviderRole(99)),
                                   lambda m: _with_call_kind(m, t.ProviderToolCallKind(77))],
                         ids=["role", "tool_call_kind"])
def test_out_of_range_enumerations_are_refused_before_sending(vendor, family, spoil):
    provider = schema_provider(vendor, family)
    sent = len(vendor.requests())
    message = spoil(user("hi"))
    outcome = provider.invoke(t.make_provider_request(provider, "fake-model", [message]))
    assert outcome.failure is not None
    assert outcome.failure.error.kind == t.ProviderErrorKind.InvalidRequest
    assert len(vendor.requests()) == sent
