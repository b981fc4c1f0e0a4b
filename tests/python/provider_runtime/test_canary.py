"""A secret the vendor echoes back never leaves the provider: whatever path
the vendor's text takes (HTTP error bodies, error events inside a stream,
malformed and truncated bodies, invalid UTF-8), with tracing on, the key from
the environment shows in no message, event, span, repr or log, and every
message reads as text."""
import base64
import json
import logging

import pytest

from tarvello_engine import _tarvello as t

from openinference_helpers import user

CANARY = "sk-canary-7f3a9c1e5b2d4086"
FAMILIES = ("openai.chat", "anthropic.messages", "openai.responses", "google.generate", "google.interactions")
KEY_VARIABLE = {"openai.chat": "OPENAI_API_KEY", "openai.responses": "OPENAI_API_KEY",
                "anthropic.messages": "ANTHROPIC_API_KEY", "google.generate": "GEMINI_API_KEY",
                "google.interactions": "GEMINI_API_KEY"}


def raw(data):
    return base64.b64encode(data).decode()


FAULTS = {
    "http_error": {"kind": "error", "status": 401, "message": "Incorrect API key: " + CANARY},
    "http_error_bad_utf8_cut": {"kind": "error", "status": 400, "message": "\u00e9" * 300 + CANARY},
    "in_stream_error": {"kind": "error", "in_stream": True, "message": "key " + CANARY + " refused"},
    "malformed_echo": {"malformed": True, "raw_b64": raw(b'{"error": {"message": "' + CANARY.encode() + b'"')},
    "malformed_bad_utf8": {"malformed": True, "raw_b64": raw(b'{"text": "\xc3\x28 ' + CANARY.encode() + b' \xff"}')},
    "truncated": {"truncate_after": 1},
}


def texts_of(value, depth=0, seen=None):
    """repr and every string attribute of a value, a level or two down."""
    seen = set() if seen is None else seen
    if id(value) in seen or depth > 3:
        return []
    seen.add(id(value))
    out = [repr(value)]
    if isinstance(value, (str, bytes)):
        return out + [value if isinstance(value, str) else value.decode("utf-8", "replace")]
    if isinstance(value, (list, tuple)):
        for item in value:
            out += texts_of(item, depth + 1, seen)
        return out
    for name in dir(value):
        if name.startswith("_"):
            continue
        try:
            attr = getattr(value, name)
        except Exception:
            continue
        if callable(attr) or isinstance(attr, (int, float, bool)) or attr is None:
            continue
        out += texts_of(attr, depth + 1, seen)
    return out


def _paths():
    # An error event needs a stream, and google.generate has no in-stream error form.
    for family in FAMILIES:
        for mode, mode_id in ((t.ProviderMode.Collect, "collect"), (t.ProviderMode.Stream, "stream")):
            for fault in sorted(FAULTS):
                if fault == "in_stream_error" and (mode_id == "collect" or family == "google.generate"):
                    continue
                yield pytest.param(family, mode, fault, id=f"{family}-{mode_id}-{fault}")


@pytest.mark.parametrize("family, mode, fault", _paths())
def test_an_echoed_key_never_leaves_the_provider(vendor, otel, monkeypatch, caplog, capfd, family, mode, fault):
    monkeypatch.setenv(KEY_VARIABLE[family], CANARY)
    source = {"id": "fake-" + family, "family": family, "revision": 1, "base_url": vendor.base_url + "/v1",
              "api_key_env": KEY_VARIABLE[family]}
    inner = t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)), t.ProviderRuntimeOptions("", 20000))
    tracer, exporter = otel
    traced = t.OpenInferenceProvider(inner, tracer)
    vendor.script(FAULTS[fault])
    events = []
    req = t.make_provider_request(traced, "fake-model", [user("hi")], mode=mode)
    req.on_event = events.append
    with caplog.at_level(logging.DEBUG):
        outcome = traced.invoke(req)

    # The key went out, so a leak would show.
    assert any(CANARY in " ".join(r["headers"].values()) for r in vendor.requests())
    assert outcome.failure is not None
    error = outcome.failure.error
    assert isinstance(error.safe_message, str) and isinstance(error.vendor_code, str)
    texts = texts_of(outcome) + texts_of(error) + [str(error.safe_message), error.vendor_code]
    for event in events:
        texts += texts_of(event)
    for span in exporter.get_finished_spans():
        texts += [str(k) for k in span.attributes] + [str(v) for v in span.attributes.values()]
        texts += [str(v) for e in span.events for v in e.attributes.values()]
        texts.append(span.status.description or "")
    texts += [r.getMessage() for r in caplog.records]
    captured = capfd.readouterr()
    texts += [captured.out, captured.err]
    leaks = [text for text in texts if CANARY in text]
    assert not leaks, leaks[:3]


# Vendor messages are cut to 512 bytes; a key echoed across the cut must be
# taken out before it, or its first characters stay behind.
CUT = 512
ERROR_OBJECT = {"openai.chat": lambda m: {"error": {"message": m, "type": "server_error", "code": "server_error"}},
                "openai.responses": lambda m: {"error": {"message": m, "type": "server_error", "code": "server_error"}},
                "anthropic.messages": lambda m: {"type": "error", "error": {"type": "api_error", "message": m}},
                "google.generate": lambda m: {"error": {"code": 500, "message": m, "status": "INTERNAL"}},
                "google.interactions": lambda m: {"error": {"code": 500, "message": m, "status": "INTERNAL"}}}


def pieces_of(secret, size=6):
    return {secret[i:i + size] for i in range(len(secret) - size + 1)}


@pytest.mark.parametrize("path", ["http_error", "in_stream_error", "error_object"])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_key_echoed_across_the_cut_leaves_no_piece(vendor, otel, monkeypatch, family, path):
    monkeypatch.setenv(KEY_VARIABLE[family], CANARY)
    source = {"id": "fake-" + family, "family": family, "revision": 1, "base_url": vendor.base_url + "/v1",
              "api_key_env": KEY_VARIABLE[family]}
    inner = t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)), t.ProviderRuntimeOptions("", 20000))
    tracer, exporter = otel
    traced = t.OpenInferenceProvider(inner, tracer)
    mode = t.ProviderMode.Stream if path == "in_stream_error" else t.ProviderMode.Collect
    # The message as the error carries it starts with "HTTP <status>: " on
    # the status path; every start from wholly before the cut to past it.
    lead = len("HTTP 400: ") if path == "http_error" else 0
    pieces = pieces_of(CANARY)
    starts = range(CUT - len(CANARY) - 2, CUT + 2)
    replies = []
    for start in starts:
        message = "x" * (start - lead) + CANARY + " was refused"
        if path == "http_error":
            replies.append({"kind": "error", "status": 400, "message": message})
        elif path == "in_stream_error" and family == "google.generate":
            replies.append({"events": [(None, ERROR_OBJECT[family](message))]})  # its only in-stream error form
        elif path == "in_stream_error":
            replies.append({"kind": "error", "in_stream": True, "message": message})
        else:
            replies.append({"body": ERROR_OBJECT[family](message)})
    vendor.script(*replies)
    for start in starts:
        events = []
        req = t.make_provider_request(traced, "fake-model", [user("hi")], mode=mode)
        req.on_event = events.append
        outcome = traced.invoke(req)
        assert outcome.failure is not None, start
        error = outcome.failure.error
        texts = [error.safe_message, error.vendor_code]
        for event in events:
            texts += texts_of(event)
        span = exporter.get_finished_spans()[-1]
        texts += [str(v) for v in span.attributes.values()] + [span.status.description or ""]
        texts += [str(v) for e in span.events for v in e.attributes.values()]
        leaks = [text for text in texts if any(piece in text for piece in pieces)]
        assert not leaks, (start, leaks[:2])
