"""The fake vendor's scripted faults reach the wire as the provider tests
expect them, and it records what it was sent."""

import http.client
import json
import socket
import zlib

import pytest

PATHS = {
    "openai.chat": "/v1/chat/completions",
    "anthropic.messages": "/v1/messages",
    "openai.responses": "/v1/responses",
    "google.generate": "/v1beta/models/gemini-2.5-flash-lite:generateContent",
    "google.interactions": "/v1beta/interactions",
}
# The last event of a complete stream, per family.
LAST_EVENT = {
    "openai.chat": "[DONE]",
    "anthropic.messages": "message_stop",
    "openai.responses": "response.completed",
    "google.generate": "finishReason",
    "google.interactions": "interaction.completed",
}


def post(vendor, family, stream=False, timeout=10, headers=None):
    path = PATHS[family]
    if stream and family == "google.generate":
        path = path.replace(":generateContent", ":streamGenerateContent") + "?alt=sse"
    conn = http.client.HTTPConnection("127.0.0.1", vendor.port, timeout=timeout)
    body = {"model": "m", "stream": True} if stream and family != "google.generate" else {"model": "m"}
    conn.request("POST", path, json.dumps(body), dict({"Content-Type": "application/json"}, **(headers or {})))
    return conn, conn.getresponse()


@pytest.mark.parametrize("family", sorted(PATHS))
def test_stream_and_truncated_stream(fake_vendor, family):
    fake_vendor.script({"chunks": ["a", "b"]}, {"chunks": ["a", "b"], "truncate_after": 1})
    for truncated in (False, True):
        conn, resp = post(fake_vendor, family, stream=True)
        assert resp.status == 200 and resp.getheader("Content-Type") == "text/event-stream"
        text = resp.read().decode()
        conn.close()
        assert text.rstrip().endswith("\n") is False
        assert (LAST_EVENT[family] in text.rstrip().rsplit("\n", 1)[-1]) is not truncated, text
        if family == "google.generate":
            assert "\r\n\r\n" in text


def test_error_status_and_retry_after(fake_vendor):
    fake_vendor.script({"kind": "error", "status": 429, "retry_after": "3"}, {"kind": "error", "status": 529})
    conn, resp = post(fake_vendor, "anthropic.messages")
    assert resp.status == 429 and resp.getheader("Retry-After") == "3"
    assert json.loads(resp.read())["error"]["type"] == "rate_limit_error"
    conn.close()
    conn, resp = post(fake_vendor, "anthropic.messages")
    assert resp.status == 529 and json.loads(resp.read())["error"]["type"] == "overloaded_error"
    conn.close()


@pytest.mark.parametrize("stream", [False, True])
def test_malformed_and_oversized(fake_vendor, stream):
    fake_vendor.script({"malformed": True}, {"oversized": 200000})
    conn, resp = post(fake_vendor, "openai.chat", stream=stream)
    body = resp.read().decode()
    conn.close()
    if stream:
        assert 'data: {"broken": \n' in body
    else:
        with pytest.raises(ValueError):
            json.loads(body)
    conn, resp = post(fake_vendor, "openai.chat", stream=stream)
    assert len(resp.read()) > 200000
    conn.close()


def test_stall_and_cut_connection(fake_vendor):
    fake_vendor.script({"stall_ms": 5000}, {"abort_after": 1}, {"truncate_after": 1})
    conn = http.client.HTTPConnection("127.0.0.1", fake_vendor.port, timeout=0.3)
    conn.request("POST", PATHS["google.interactions"], "{}", {"Content-Type": "application/json"})
    with pytest.raises(socket.timeout):
        conn.getresponse()
    conn.close()
    conn, resp = post(fake_vendor, "google.interactions", stream=True)
    with pytest.raises(http.client.IncompleteRead):
        resp.read()
    conn.close()
    conn, resp = post(fake_vendor, "google.interactions")  # collect: half a body, then the connection closes
    with pytest.raises(http.client.IncompleteRead):
        resp.read()
    conn.close()


def test_requests_are_recorded(fake_vendor):
    conn, resp = post(fake_vendor, "google.generate", stream=True, headers={"x-goog-api-key": "AIza-k"})
    resp.read()
    conn.close()
    (got,) = fake_vendor.requests()
    assert got["family"] == "google.generate" and got["stream"] is True
    assert got["path"].endswith(":streamGenerateContent") and got["query"] == {"alt": "sse"}
    assert got["headers"]["x-goog-api-key"] == "AIza-k"
    assert got["json"] == {"model": "m"}
    fake_vendor.reset()
    assert fake_vendor.requests() == []


@pytest.mark.parametrize("encoding, wbits", [("gzip", 31), ("deflate", 15)])
@pytest.mark.parametrize("stream", [False, True])
def test_compressed_replies(fake_vendor, encoding, wbits, stream):
    fake_vendor.script({"text": "squeezed", "encoding": encoding})
    conn, resp = post(fake_vendor, "openai.chat", stream=stream)
    assert resp.getheader("Content-Encoding") == encoding
    body = zlib.decompress(resp.read(), wbits).decode()
    conn.close()
    assert "squeezed" in body if not stream else body.rstrip().endswith("data: [DONE]")


def test_a_held_body_stays_open_after_the_last_event(fake_vendor):
    fake_vendor.script({"text": "held", "hold_open_ms": 2000})
    conn, resp = post(fake_vendor, "anthropic.messages", stream=True, timeout=0.5)
    text = b""
    try:
        with pytest.raises(socket.timeout):
            while True:
                chunk = resp.read1(65536)
                assert chunk, "the body ended instead of staying open"
                text += chunk
    finally:
        resp.close()
        conn.close()
    assert b"message_stop" in text
