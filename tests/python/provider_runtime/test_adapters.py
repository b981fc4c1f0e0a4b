"""What the tracer and span adapters call on the caller's OpenTelemetry
objects, seen through a recording stand-in, and how their failures travel."""
import threading

import pytest

from opentelemetry.trace import Status, StatusCode
from tarvello_engine import _tarvello as t

from openinference_helpers import request, schema_provider

CHUNKS = ["one ", "two ", "three"]


class RecordingSpan:
    def __init__(self, tracer, name):
        self.tracer, self.name = tracer, name
        self.calls = []

    def __getattr__(self, method):
        if method not in ("set_attribute", "add_event", "set_status", "end"):
            raise AttributeError(method)

        def record(*args, **kwargs):
            assert not kwargs
            if method in self.tracer.fail_on:
                raise RuntimeError("tracer broke in " + method)
            self.calls.append((method,) + args)
            return "ignored"

        return record


class RecordingTracer:
    def __init__(self, fail_on=()):
        self.fail_on = set(fail_on)
        self.spans = []

    def start_span(self, *args, **kwargs):
        assert not kwargs
        if "start_span" in self.fail_on:
            raise LookupError("no span today")
        self.spans.append(RecordingSpan(self, *args))
        return self.spans[-1]


def test_calls_made_on_the_python_span(vendor):
    tracer = RecordingTracer()
    vendor.script({"text": "".join(CHUNKS), "chunks": CHUNKS})
    traced = t.OpenInferenceProvider(schema_provider(vendor), tracer, span_name="my.span")
    traced.invoke(request(traced, mode=t.ProviderMode.Stream))

    [span] = tracer.spans
    assert span.name == "my.span" and type(span.name) is str
    events = [c for c in span.calls if c[0] == "add_event"]
    assert events == [("add_event", "llm.output.chunk", {"chunk": c}) for c in CHUNKS]
    for _, key, value in (c for c in span.calls if c[0] == "set_attribute"):
        assert type(key) is str and type(value) in (str, int, bool)
    assert type(dict((c[1], c[2]) for c in span.calls if c[0] == "set_attribute")["llm.token_count.total"]) is int
    *_, status_call, end_call = span.calls
    assert end_call == ("end",)
    assert status_call[0] == "set_status" and len(status_call) == 2
    status = status_call[1]
    assert isinstance(status, Status)
    assert status.status_code == StatusCode.OK and status.description is None


def test_error_status_carries_the_message(vendor):
    tracer = RecordingTracer()
    vendor.script({"kind": "error", "status": 400, "message": "nope"})
    traced = t.OpenInferenceProvider(schema_provider(vendor), tracer)
    outcome = traced.invoke(request(traced))
    [span] = tracer.spans
    [status_call] = [c for c in span.calls if c[0] == "set_status"]
    status = status_call[1]
    assert status.status_code == StatusCode.ERROR
    assert status.description == outcome.failure.error.safe_message
    assert span.calls[-1] == ("end",)


@pytest.mark.parametrize("fail_on, error", [("start_span", LookupError), ("set_attribute", RuntimeError)])
def test_tracer_failure_before_the_send_stops_the_call(vendor, fail_on, error):
    tracer = RecordingTracer(fail_on=[fail_on])
    traced = t.OpenInferenceProvider(schema_provider(vendor), tracer)
    with pytest.raises(error):
        traced.invoke(request(traced))
    assert vendor.requests() == []
    if fail_on == "set_attribute":
        # The span is still closed with the failure.
        [span] = tracer.spans
        status_call, end_call = span.calls[-2:]
        assert status_call[1].status_code == StatusCode.ERROR and "tracer broke" in status_call[1].description
        assert end_call == ("end",)


def test_tracer_failure_after_the_send_keeps_the_outcome(vendor):
    tracer = RecordingTracer(fail_on=["set_status"])
    vendor.script({"text": "kept"})
    traced = t.OpenInferenceProvider(schema_provider(vendor), tracer)
    with pytest.raises(t.ProviderOutcomeError) as info:
        traced.invoke(request(traced))
    assert info.value.outcome.text == "kept"
    assert isinstance(info.value.cause, RuntimeError) and "set_status" in str(info.value.cause)
    assert len(vendor.requests()) == 1
    assert tracer.spans[0].calls[-1] == ("end",)


def test_span_name_that_is_not_utf8_raises_unicode_decode_error(vendor):
    tracer = RecordingTracer()
    traced = t.OpenInferenceProvider(schema_provider(vendor), tracer, b"bad \xff name")
    with pytest.raises(UnicodeDecodeError):
        traced.invoke(request(traced))
    assert tracer.spans == [] and vendor.requests() == []


@pytest.mark.parametrize("inner", [None, "not a provider"], ids=["none", "str"])
def test_constructor_refuses_what_is_not_a_provider(inner):
    with pytest.raises(TypeError):
        t.OpenInferenceProvider(inner, RecordingTracer())


def test_default_span_name_and_signature():
    doc = t.OpenInferenceProvider.__init__.__doc__
    assert "inner: tarvello_engine._tarvello.Provider, tracer: object, span_name: str = 'llm.complete'" in doc
    assert t.OpenInferenceProvider.__doc__ == (
        "Native prepared-dispatch OpenInference wrapper using a Python OpenTelemetry tracer.")


def test_calls_from_several_threads_each_get_their_span(vendor, otel):
    tracer, exporter = otel
    traced = t.OpenInferenceProvider(schema_provider(vendor), tracer)
    errors, outcomes = [], []

    def call(i):
        try:
            outcomes.append(traced.invoke(request(traced, "call %d" % i, mode=t.ProviderMode.Stream)))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=call, args=(i,)) for i in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    assert not errors and len(outcomes) == 6
    spans = exporter.get_finished_spans()
    assert sorted(s.attributes["llm.input_messages.0.message.content"] for s in spans) == [
        "call %d" % i for i in range(6)]
    assert all(s.status.status_code == StatusCode.OK and s.events for s in spans)
