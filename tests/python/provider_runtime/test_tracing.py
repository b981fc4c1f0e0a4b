import json

import pytest

from opentelemetry.trace import StatusCode
from tarvello_engine import _tarvello as t

from openinference_helpers import API_KEY, request, schema_provider

FAMILIES = ("openai.chat", "anthropic.messages", "openai.responses", "google.generate", "google.interactions")
MODES = [t.ProviderMode.Collect, t.ProviderMode.Stream]
CHUNKS = ["Hel", "lo, ", "traced ", "world."]
TEXT = "".join(CHUNKS)


class Delegating(t.Provider):
    """A Python provider that sends through the native one it wraps."""

    def __init__(self, inner):
        t.Provider.__init__(self, inner.family())
        self.inner = inner

    def get_name(self):
        return "delegating"

    def prepare(self, req):
        return self.inner.prepare(req)


def content_chunks(events):
    return [e.value.bytes for e in events
            if e.kind == "PartDelta" and e.value.channel == t.ProviderDeltaChannel.Content]


@pytest.mark.parametrize("python_inner", [False, True], ids=["native", "python"])
@pytest.mark.parametrize("mode", MODES, ids=["collect", "stream"])
def test_invocation_is_one_span(vendor, otel, mode, python_inner):
    tracer, exporter = otel
    vendor.script({"text": TEXT, "chunks": CHUNKS, "usage": {"input": 11, "output": 4}})
    inner = schema_provider(vendor)
    if python_inner:
        inner = Delegating(inner)
    traced = t.OpenInferenceProvider(inner, tracer)
    req = request(traced, "what now?", mode=mode)
    events = []
    req.on_event = events.append
    outcome = traced.dispatch(traced.prepare(req))

    assert outcome.text == TEXT
    [span] = exporter.get_finished_spans()
    assert span.name == "llm.complete"
    attrs = dict(span.attributes)
    assert attrs["openinference.span.kind"] == "LLM"
    assert attrs["llm.provider"] == "openai"
    assert attrs["llm.model_name"] == "fake-model"
    assert attrs["tarvello.provider.stream"] is (mode == t.ProviderMode.Stream)
    assert attrs["llm.input_messages.0.message.role"] == "user"
    assert attrs["llm.input_messages.0.message.content"] == "what now?"
    assert attrs["llm.output_messages.0.message.role"] == "assistant"
    assert attrs["output.value"] == TEXT
    assert attrs["llm.token_count.prompt"] == 11
    assert attrs["llm.token_count.completion"] == 4
    assert attrs["llm.token_count.total"] == 15
    # One event per output chunk, in order, whatever the caller's observer saw.
    chunks = content_chunks(events)
    assert chunks and "".join(chunks) == TEXT
    if mode == t.ProviderMode.Stream:
        assert chunks == CHUNKS
    assert [e.name for e in span.events] == ["llm.output.chunk"] * len(chunks)
    assert [dict(e.attributes) for e in span.events] == [{"chunk": c} for c in chunks]
    assert span.status.status_code == StatusCode.OK
    assert span.end_time is not None


def test_wrapper_is_a_provider(vendor, otel):
    tracer, exporter = otel
    inner = Delegating(schema_provider(vendor, "anthropic.messages"))
    traced = t.OpenInferenceProvider(inner, tracer, "chat.turn")
    assert isinstance(traced, t.Provider)
    assert traced.get_name() == "delegating" and traced.family() == "anthropic.messages"
    # The wrapper keeps its inner provider, and its Python methods, alive.
    del inner
    outcome = traced.invoke(request(traced))
    assert outcome.failure is None
    [span] = exporter.get_finished_spans()
    assert span.name == "chat.turn" and span.attributes["llm.provider"] == "anthropic"


@pytest.mark.parametrize("mode", MODES, ids=["collect", "stream"])
@pytest.mark.parametrize("status", [400, 404])
def test_failing_invocation_sets_error_status(vendor, otel, mode, status):
    tracer, exporter = otel
    vendor.script({"kind": "error", "status": status, "message": "vendor says no"})
    traced = t.OpenInferenceProvider(schema_provider(vendor), tracer)
    outcome = traced.invoke(request(traced, mode=mode))

    message = outcome.failure.error.safe_message
    assert "vendor says no" in message
    [span] = exporter.get_finished_spans()
    assert span.status.status_code == StatusCode.ERROR
    assert span.status.description == message
    assert span.attributes["tarvello.provider.error_kind"] == outcome.failure.error.kind.name
    assert span.end_time is not None


def test_raising_observer_fails_the_span_and_the_call(vendor, otel):
    tracer, exporter = otel
    vendor.script({"text": TEXT, "chunks": CHUNKS})
    traced = t.OpenInferenceProvider(schema_provider(vendor), tracer)
    req = request(traced, mode=t.ProviderMode.Stream)

    def observer(event):
        if event.kind == "PartDelta":
            raise KeyError("observer gave up")

    req.on_event = observer
    with pytest.raises(t.ProviderObserverError) as info:
        traced.invoke(req)
    assert isinstance(info.value.cause, KeyError)
    [span] = exporter.get_finished_spans()
    assert span.status.status_code == StatusCode.ERROR
    assert span.status.description == info.value.outcome.failure.error.safe_message


@pytest.mark.parametrize("mode", MODES, ids=["collect", "stream"])
@pytest.mark.parametrize("family", FAMILIES)
def test_no_credential_in_the_trace(vendor, otel, family, mode):
    tracer, exporter = otel
    vendor.script({"text": TEXT}, {"kind": "error", "status": 401, "message": "bad key " + API_KEY})
    traced = t.OpenInferenceProvider(schema_provider(vendor, family), tracer)
    traced.invoke(request(traced, mode=mode))
    traced.invoke(request(traced, mode=mode))
    # The key did go out, so a leak would show.
    sent = [r["headers"] for r in vendor.requests()]
    assert all(API_KEY in " ".join(h.values()) for h in sent)
    header_values = {v for h in sent for k, v in h.items() if k in ("authorization", "x-api-key", "x-goog-api-key")}

    spans = exporter.get_finished_spans()
    assert len(spans) == 2
    texts = []
    for span in spans:
        texts += [str(k) for k in span.attributes] + [str(v) for v in span.attributes.values()]
        texts += [str(v) for e in span.events for v in e.attributes.values()]
        texts.append(span.status.description or "")
    for text in texts:
        assert API_KEY not in text
        assert "authorization" not in text.lower() and "bearer" not in text.lower()
        assert not any(value in text for value in header_values)


@pytest.mark.parametrize("mode", MODES, ids=["collect", "stream"])
def test_a_request_without_an_api_key_is_refused_untraced(vendor, otel, mode):
    """Never sent, so no span; the observer still sees the call end in a Fail."""
    tracer, exporter = otel
    source = {"id": "nokey", "family": "openai.chat", "revision": 1, "base_url": vendor.base_url + "/v1"}
    inner = t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)), t.ProviderRuntimeOptions("", 20000))
    traced = t.OpenInferenceProvider(inner, tracer)
    events = []
    req = request(traced, mode=mode)
    req.on_event = events.append
    outcome = traced.invoke(req)
    assert outcome.failure.error.kind == t.ProviderErrorKind.InvalidConfig
    assert [e.kind for e in events] == ["Fail"]
    assert events[0].value.error.safe_message == outcome.failure.error.safe_message
    assert exporter.get_finished_spans() == () or list(exporter.get_finished_spans()) == []
    assert vendor.requests() == []
