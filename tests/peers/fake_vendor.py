"""A loopback fake of five LLM vendor APIs, for tests.

Speaks the published wire formats, collect (JSON) and stream (server-sent
events), of:

    openai.chat          POST .../chat/completions              (Chat Completions)
    anthropic.messages   POST .../messages                      (Messages)
    openai.responses     POST .../responses                     (Responses)
    google.generate      POST .../models/M:generateContent      (Gemini generateContent)
                         POST .../models/M:streamGenerateContent?alt=sse
    google.interactions  POST .../interactions                  (Gemini Interactions)

A request streams when its JSON body has "stream": true (google.generate: when
it calls streamGenerateContent). Replies are scripted per test and used in
order; with none scripted the fake answers with a short text. A reply is a
dict, every key optional:

    kind           "text" (default), "tool_call", "refusal" or "error"
    text           the answer text (refusal: the refusal text)
    chunks         the text's stream deltas (default: the text cut in pieces)
    repeat         send the chunks this many times over (long streams)
    tool           {"name", "id", "arguments": {...}} for "tool_call"
    usage          {"input": N, "output": N}
    stop           the family's wire stop value, overriding the default
    status         HTTP status of an "error" reply (default 400; 429 and 5xx too)
    retry_after    Retry-After header value sent with the reply
    message        error message; error_type: the vendor's error type or code
    in_stream      "error" sent as an error event inside a 200 stream
    malformed      the body (or, streaming, one event's data) is broken JSON
    raw_b64        with malformed: these bytes (Base64) are the broken body or
                   event data instead, e.g. invalid UTF-8 or an echoed secret
    stall_ms       sleep this long before the head (or, with stall_at=N,
                   after N stream events) - a stalled server
    oversized      pad the answer with this many extra bytes
    truncate_after stream: stop cleanly after N events, without the family's
                   closing events; collect: send half the body and close
    abort_after    stream: cut the connection inside the chunk framing after N events
    event_delay_ms sleep between stream events
    hold_open_ms   stream: after the last event, keep the body open this long
                   before ending it - a server or proxy that holds the
                   connection
    encoding       "gzip" or "deflate": the body (collect) or the whole event
                   stream, flushed as it goes, is compressed so, with its
                   Content-Encoding header, whether or not the client asked
    headers        {name: value} extra headers sent with the reply
    body           collect: this JSON value is the whole 200 body, as given
                   (with "kind": "error", the whole error body)
    events         stream: these [event name or null, data] pairs are the
                   whole 200 stream (data: a JSON value, or a string sent
                   as it is)
    reasoning      {"summary", "encrypted", "signature"}: what a reasoning model sends
                   before its answer and needs back verbatim on the next turn -
                   openai.responses: a reasoning item with encrypted content;
                   anthropic.messages: a thinking block with its signature;
                   google.generate: a thought part with its thoughtSignature (also
                   on a function call part)

Control endpoints, used by the test side (FakeVendor below):

    POST /_fake/script    {"replies": [...]}   append replies
    POST /_fake/reset                          drop replies and recorded requests
    GET  /_fake/requests                       the requests received, in order

Run as a program, it binds 127.0.0.1 on an ephemeral port (or --port), prints
"FAKE_VENDOR_PORT=<port>" and serves until SIGTERM, SIGINT or stdin closes
(with --stdin-watch). Standard library only; CPython 3.9 and newer.
"""

import base64
import json
import zlib
import os
import sys
import time
import urllib.request
from collections import deque
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from peer_process import PeerHTTPServer, PeerProcess, ServerThread, serve_until_told

FAMILIES = ("openai.chat", "anthropic.messages", "openai.responses", "google.generate", "google.interactions")

DEFAULT_TEXT = "Hello from the fake vendor."

GOOGLE_STATUS = {400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 403: "PERMISSION_DENIED", 404: "NOT_FOUND",
                 409: "ABORTED", 429: "RESOURCE_EXHAUSTED", 500: "INTERNAL", 503: "UNAVAILABLE",
                 504: "DEADLINE_EXCEEDED"}
ANTHROPIC_ERROR = {400: "invalid_request_error", 401: "authentication_error", 403: "permission_error",
                   404: "not_found_error", 413: "request_too_large", 429: "rate_limit_error", 500: "api_error",
                   529: "overloaded_error"}
OPENAI_ERROR = {400: "invalid_request_error", 401: "invalid_request_error", 403: "invalid_request_error",
                404: "invalid_request_error", 429: "rate_limit_exceeded", 500: "server_error", 503: "server_error"}


def family_of(path):
    p = urlsplit(path).path
    if p.endswith("/chat/completions"):
        return "openai.chat"
    if p.endswith("/messages"):
        return "anthropic.messages"
    if p.endswith("/responses"):
        return "openai.responses"
    if p.endswith(":generateContent") or p.endswith(":streamGenerateContent"):
        return "google.generate"
    if p.endswith("/interactions"):
        return "google.interactions"
    return None


def _pieces(text, n=3):
    if not text:
        return [""]
    size = max(1, -(-len(text) // n))
    return [text[i:i + size] for i in range(0, len(text), size)]


class Reply:
    """One scripted reply with its defaults filled in."""

    def __init__(self, spec, number):
        spec = dict(spec or {})
        self.spec = spec
        self.number = number
        self.kind = spec.get("kind", "text")
        if self.kind not in ("text", "tool_call", "refusal", "error"):
            raise ValueError("unknown reply kind %r" % (self.kind,))
        default_text = "I can't help with that." if self.kind == "refusal" else DEFAULT_TEXT
        self.text = spec.get("text", default_text if self.kind != "tool_call" else "")
        chunks = spec.get("chunks")
        self.chunks = list(chunks) if chunks is not None else _pieces(self.text)
        self.repeat = int(spec.get("repeat", 1))
        if self.repeat > 1:
            self.text = "".join(self.chunks) * self.repeat
        tool = spec.get("tool") or {}
        self.tool_name = tool.get("name", "get_weather")
        self.tool_id = tool.get("id", "call_fake_%d" % number)
        self.tool_args = tool.get("arguments", {"city": "Paris"})
        usage = spec.get("usage") or {}
        self.input_tokens = int(usage.get("input", 12))
        self.output_tokens = int(usage.get("output", 7))
        self.stop = spec.get("stop")
        self.status = int(spec.get("status", 400 if self.kind == "error" else 200))
        self.retry_after = spec.get("retry_after")
        self.message = spec.get("message", "fake vendor error")
        self.error_type = spec.get("error_type")
        self.in_stream = bool(spec.get("in_stream", False))
        self.malformed = bool(spec.get("malformed", False))
        self.raw = base64.b64decode(spec["raw_b64"]) if "raw_b64" in spec else None
        self.stall_ms = int(spec.get("stall_ms", 0))
        self.stall_at = spec.get("stall_at", "head")
        self.oversized = int(spec.get("oversized", 0))
        self.truncate_after = spec.get("truncate_after")
        self.abort_after = spec.get("abort_after")
        self.event_delay_ms = int(spec.get("event_delay_ms", 0))
        self.hold_open_ms = int(spec.get("hold_open_ms", 0))
        self.encoding = spec.get("encoding")
        if self.encoding not in (None, "gzip", "deflate"):
            raise ValueError("unknown encoding %r" % (self.encoding,))
        self.headers = dict(spec.get("headers") or {})
        self.body = spec.get("body")
        self.has_body = "body" in spec
        self.events = [tuple(e) for e in spec["events"]] if "events" in spec else None
        reasoning = spec.get("reasoning")
        self.reasoning = None if reasoning is None else {
            "summary": reasoning.get("summary", "Thinking it over."),
            "encrypted": reasoning.get("encrypted", "enc_fake_%d" % number),
            "signature": reasoning.get("signature", "sig_fake_%d" % number)}

    @property
    def http_error(self):
        return self.kind == "error" and not self.in_stream

    def text_chunks(self):
        for _ in range(self.repeat):
            for c in self.chunks:
                yield c

    def padded_text(self):
        return self.text + ("x" * self.oversized if self.oversized else "")

    def arg_text(self):
        return json.dumps(self.tool_args, separators=(",", ":"))


# --- error bodies -----------------------------------------------------------

def error_body(family, reply):
    status = reply.status
    if family in ("google.generate", "google.interactions"):
        return {"error": {"code": status, "message": reply.message,
                          "status": reply.error_type or GOOGLE_STATUS.get(status, "UNKNOWN")}}
    if family == "anthropic.messages":
        return {"type": "error", "error": {"type": reply.error_type or ANTHROPIC_ERROR.get(status, "api_error"),
                                           "message": reply.message},
                "request_id": "req_fake_%d" % reply.number}
    code = reply.error_type or OPENAI_ERROR.get(status, "server_error")
    return {"error": {"message": reply.message, "type": code if status != 429 else "requests", "param": None,
                      "code": code}}


# --- openai.chat ---------------------------------------------------------------

def chat_usage(r):
    return {"prompt_tokens": r.input_tokens, "completion_tokens": r.output_tokens,
            "total_tokens": r.input_tokens + r.output_tokens,
            "prompt_tokens_details": {"cached_tokens": 0, "audio_tokens": 0},
            "completion_tokens_details": {"reasoning_tokens": 0, "audio_tokens": 0,
                                          "accepted_prediction_tokens": 0, "rejected_prediction_tokens": 0}}


def chat_stop(r):
    return r.stop or ("tool_calls" if r.kind == "tool_call" else "stop")


def chat_collect(r, model, now):
    message = {"role": "assistant", "content": None, "refusal": None, "annotations": []}
    if r.kind == "tool_call":
        message["tool_calls"] = [{"id": r.tool_id, "type": "function",
                                  "function": {"name": r.tool_name, "arguments": r.arg_text()}}]
    elif r.kind == "refusal":
        message["refusal"] = r.padded_text()
    else:
        message["content"] = r.padded_text()
    return {"id": "chatcmpl-fake%d" % r.number, "object": "chat.completion", "created": now, "model": model,
            "choices": [{"index": 0, "message": message, "logprobs": None, "finish_reason": chat_stop(r)}],
            "usage": chat_usage(r), "service_tier": "default", "system_fingerprint": "fp_fake"}


def chat_stream(r, model, now, body):
    base = {"id": "chatcmpl-fake%d" % r.number, "object": "chat.completion.chunk", "created": now, "model": model,
            "service_tier": "default", "system_fingerprint": "fp_fake"}

    def chunk(delta, finish=None):
        return dict(base, choices=[{"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}])

    yield None, chunk({"role": "assistant", "content": "" if r.kind == "text" else None, "refusal": None})
    if r.kind == "tool_call":
        yield None, chunk({"tool_calls": [{"index": 0, "id": r.tool_id, "type": "function",
                                           "function": {"name": r.tool_name, "arguments": ""}}]})
        for piece in _pieces(r.arg_text()):
            yield None, chunk({"tool_calls": [{"index": 0, "function": {"arguments": piece}}]})
    else:
        field = "refusal" if r.kind == "refusal" else "content"
        for piece in r.text_chunks():
            yield None, chunk({field: piece})
        if r.oversized:
            yield None, chunk({field: "x" * r.oversized})
    yield None, chunk({}, chat_stop(r))
    if (body.get("stream_options") or {}).get("include_usage"):
        yield None, dict(base, choices=[], usage=chat_usage(r))
    yield None, "[DONE]"


# --- anthropic.messages --------------------------------------------------------

def anthropic_usage(r, output=None):
    return {"input_tokens": r.input_tokens, "output_tokens": r.output_tokens if output is None else output,
            "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}


def anthropic_stop(r):
    return r.stop or {"tool_call": "tool_use", "refusal": "refusal"}.get(r.kind, "end_turn")


def anthropic_thinking(r):
    return [{"type": "thinking", "thinking": r.reasoning["summary"], "signature": r.reasoning["signature"]}] \
        if r.reasoning else []


def anthropic_blocks(r):
    if r.kind == "tool_call":
        return anthropic_thinking(r) + [{"type": "tool_use", "id": r.tool_id, "name": r.tool_name, "input": r.tool_args}]
    return anthropic_thinking(r) + [{"type": "text", "text": r.padded_text()}]


def anthropic_collect(r, model, now):
    return {"id": "msg_fake%d" % r.number, "type": "message", "role": "assistant", "model": model,
            "content": anthropic_blocks(r), "stop_reason": anthropic_stop(r), "stop_sequence": None,
            "usage": anthropic_usage(r)}


def anthropic_stream(r, model, now, body):
    message = {"id": "msg_fake%d" % r.number, "type": "message", "role": "assistant", "model": model,
               "content": [], "stop_reason": None, "stop_sequence": None, "usage": anthropic_usage(r, 1)}
    yield "message_start", {"type": "message_start", "message": message}
    i = 0
    if r.reasoning:
        yield "content_block_start", {"type": "content_block_start", "index": 0,
                                      "content_block": {"type": "thinking", "thinking": "", "signature": ""}}
        for piece in _pieces(r.reasoning["summary"]):
            yield "content_block_delta", {"type": "content_block_delta", "index": 0,
                                          "delta": {"type": "thinking_delta", "thinking": piece}}
        yield "content_block_delta", {"type": "content_block_delta", "index": 0,
                                      "delta": {"type": "signature_delta", "signature": r.reasoning["signature"]}}
        yield "content_block_stop", {"type": "content_block_stop", "index": 0}
        i = 1
    if r.kind == "tool_call":
        block = {"type": "tool_use", "id": r.tool_id, "name": r.tool_name, "input": {}}
        yield "content_block_start", {"type": "content_block_start", "index": i, "content_block": block}
        for piece in _pieces(r.arg_text()):
            yield "content_block_delta", {"type": "content_block_delta", "index": i,
                                          "delta": {"type": "input_json_delta", "partial_json": piece}}
    else:
        yield "content_block_start", {"type": "content_block_start", "index": i,
                                      "content_block": {"type": "text", "text": ""}}
        yield "ping", {"type": "ping"}
        pieces = list(r.text_chunks()) + (["x" * r.oversized] if r.oversized else [])
        for piece in pieces:
            yield "content_block_delta", {"type": "content_block_delta", "index": i,
                                          "delta": {"type": "text_delta", "text": piece}}
    yield "content_block_stop", {"type": "content_block_stop", "index": i}
    yield "message_delta", {"type": "message_delta",
                            "delta": {"stop_reason": anthropic_stop(r), "stop_sequence": None},
                            "usage": {"output_tokens": r.output_tokens}}
    yield "message_stop", {"type": "message_stop"}


# --- openai.responses ----------------------------------------------------------

def responses_usage(r):
    return {"input_tokens": r.input_tokens, "input_tokens_details": {"cached_tokens": 0},
            "output_tokens": r.output_tokens, "output_tokens_details": {"reasoning_tokens": 0},
            "total_tokens": r.input_tokens + r.output_tokens}


def responses_item(r, done=True):
    status = "completed" if done else "in_progress"
    if r.kind == "tool_call":
        return {"type": "function_call", "id": "fc_fake%d" % r.number, "call_id": r.tool_id, "name": r.tool_name,
                "arguments": r.arg_text() if done else "", "status": status}
    if r.kind == "refusal":
        content = [{"type": "refusal", "refusal": r.padded_text()}]
    else:
        content = [{"type": "output_text", "text": r.padded_text(), "annotations": [], "logprobs": []}]
    return {"type": "message", "id": "msg_fake%d" % r.number, "status": status, "role": "assistant",
            "content": content if done else []}


def responses_reasoning(r):
    return {"type": "reasoning", "id": "rs_fake%d" % r.number,
            "summary": [{"type": "summary_text", "text": r.reasoning["summary"]}],
            "encrypted_content": r.reasoning["encrypted"]}


def responses_object(r, model, now, done=True):
    status, incomplete = "completed", None
    if done and r.stop in ("max_output_tokens", "content_filter"):
        status, incomplete = "incomplete", {"reason": r.stop}
    return {"id": "resp_fake%d" % r.number, "object": "response", "created_at": now,
            "status": status if done else "in_progress", "background": False, "error": None,
            "incomplete_details": incomplete, "instructions": None, "max_output_tokens": None, "model": model,
            "output": ([responses_reasoning(r)] if r.reasoning else []) + [responses_item(r)] if done else [],
            "parallel_tool_calls": True,
            "previous_response_id": None, "reasoning": {"effort": None, "summary": None}, "service_tier": "default",
            "store": True, "temperature": 1.0, "text": {"format": {"type": "text"}}, "tool_choice": "auto",
            "tools": [], "top_p": 1.0, "truncation": "disabled",
            "usage": responses_usage(r) if done else None, "user": None, "metadata": {}}


def responses_collect(r, model, now):
    return responses_object(r, model, now)


def responses_stream(r, model, now, body):
    seq = [0]

    def ev(kind, **fields):
        out = dict(type=kind, sequence_number=seq[0], **fields)
        seq[0] += 1
        return kind, out

    yield ev("response.created", response=responses_object(r, model, now, done=False))
    yield ev("response.in_progress", response=responses_object(r, model, now, done=False))
    if r.reasoning:
        reasoning = responses_reasoning(r)
        yield ev("response.output_item.added", output_index=0,
                 item=dict(reasoning, summary=[], encrypted_content=None))
        yield ev("response.output_item.done", output_index=0, item=reasoning)
    item_id = responses_item(r)["id"]
    yield ev("response.output_item.added", output_index=0, item=responses_item(r, done=False))
    if r.kind == "tool_call":
        for piece in _pieces(r.arg_text()):
            yield ev("response.function_call_arguments.delta", item_id=item_id, output_index=0, delta=piece)
        yield ev("response.function_call_arguments.done", item_id=item_id, output_index=0, name=r.tool_name,
                 arguments=r.arg_text())
    else:
        refusal = r.kind == "refusal"
        empty = {"type": "refusal", "refusal": ""} if refusal else \
            {"type": "output_text", "text": "", "annotations": [], "logprobs": []}
        yield ev("response.content_part.added", item_id=item_id, output_index=0, content_index=0, part=empty)
        pieces = list(r.text_chunks()) + (["x" * r.oversized] if r.oversized else [])
        for piece in pieces:
            if refusal:
                yield ev("response.refusal.delta", item_id=item_id, output_index=0, content_index=0, delta=piece)
            else:
                yield ev("response.output_text.delta", item_id=item_id, output_index=0, content_index=0,
                         delta=piece, logprobs=[])
        full = responses_item(r)["content"][0]
        if refusal:
            yield ev("response.refusal.done", item_id=item_id, output_index=0, content_index=0,
                     refusal=full["refusal"])
        else:
            yield ev("response.output_text.done", item_id=item_id, output_index=0, content_index=0,
                     text=full["text"], logprobs=[])
        yield ev("response.content_part.done", item_id=item_id, output_index=0, content_index=0, part=full)
    yield ev("response.output_item.done", output_index=0, item=responses_item(r))
    final = responses_object(r, model, now)
    yield ev("response.incomplete" if final["status"] == "incomplete" else "response.completed", response=final)


# --- google.generate -----------------------------------------------------------

def google_usage(r):
    return {"promptTokenCount": r.input_tokens, "candidatesTokenCount": r.output_tokens,
            "totalTokenCount": r.input_tokens + r.output_tokens}


def google_stop(r):
    return r.stop or ("SAFETY" if r.kind == "refusal" else "STOP")


def google_candidate(r, parts, finish):
    cand = {"index": 0}
    if parts is not None:
        cand["content"] = {"parts": parts, "role": "model"}
    if finish:
        cand["finishReason"] = finish
        if finish == "SAFETY":
            cand["safetyRatings"] = [{"category": "HARM_CATEGORY_DANGEROUS_CONTENT", "probability": "HIGH",
                                      "blocked": True}]
    return cand


def google_thought(r):
    return [{"text": r.reasoning["summary"], "thought": True, "thoughtSignature": r.reasoning["signature"]}] \
        if r.reasoning else []


def google_parts(r, text=None, first=True):
    thought = google_thought(r) if first else []
    if r.kind == "tool_call":
        call = {"functionCall": {"id": r.tool_id, "name": r.tool_name, "args": r.tool_args}}
        if r.reasoning:
            call["thoughtSignature"] = r.reasoning["signature"]
        return thought + [call]
    if r.kind == "refusal":
        return None
    return thought + [{"text": r.padded_text() if text is None else text}]


def google_collect(r, model, now):
    return {"candidates": [google_candidate(r, google_parts(r), google_stop(r))], "usageMetadata": google_usage(r),
            "modelVersion": model, "responseId": "fake-response-%d" % r.number}


def google_stream(r, model, now, body):
    base = {"modelVersion": model, "responseId": "fake-response-%d" % r.number}
    if r.kind == "text":
        pieces = list(r.text_chunks()) + (["x" * r.oversized] if r.oversized else [])
        for i, piece in enumerate(pieces):
            last = i == len(pieces) - 1
            parts = (google_thought(r) if i == 0 else []) + [{"text": piece}]
            out = dict(base, candidates=[google_candidate(r, parts, google_stop(r) if last else None)])
            out["usageMetadata"] = google_usage(r) if last else {"promptTokenCount": r.input_tokens,
                                                                  "totalTokenCount": r.input_tokens}
            yield None, out
    else:
        yield None, dict(base, candidates=[google_candidate(r, google_parts(r), google_stop(r))],
                         usageMetadata=google_usage(r))


# --- google.interactions -------------------------------------------------------

def _iso(now):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now))


def interactions_usage(r):
    return {"total_input_tokens": r.input_tokens, "total_output_tokens": r.output_tokens,
            "total_tokens": r.input_tokens + r.output_tokens}


def interactions_status(r):
    # The format has no refusal of its own: a refused request is a failed
    # interaction whose model output carries the reason.
    return r.stop or {"tool_call": "requires_action", "refusal": "failed"}.get(r.kind, "completed")


def interactions_step(r, done=True):
    if r.kind == "tool_call":
        return {"type": "function_call", "id": r.tool_id, "name": r.tool_name,
                "arguments": r.tool_args if done else {}}
    if r.kind == "refusal":
        return {"type": "model_output", "content": [],
                "error": {"code": 3, "message": r.padded_text()}} if done else {"type": "model_output"}
    return {"type": "model_output", "content": [{"type": "text", "text": r.padded_text()}] if done else []}


def interactions_object(r, model, now, done=True):
    out = {"id": "interaction-fake-%d" % r.number, "object": "interaction", "model": model,
           "status": interactions_status(r) if done else "in_progress", "created": _iso(now), "updated": _iso(now)}
    if done:
        out["steps"] = [interactions_step(r)]
        out["usage"] = interactions_usage(r)
    return out


def interactions_collect(r, model, now):
    return interactions_object(r, model, now)


def interactions_stream(r, model, now, body):
    n = [0]

    def ev(kind, **fields):
        n[0] += 1
        return kind, dict(event_type=kind, event_id="evt-%d-%d" % (r.number, n[0]), **fields)

    started = interactions_object(r, model, now, done=False)
    yield ev("interaction.created", interaction=started)
    yield ev("step.start", index=0, step=interactions_step(r, done=False))
    if r.kind == "tool_call":
        for piece in _pieces(r.arg_text()):
            yield ev("step.delta", index=0, delta={"type": "arguments_delta", "arguments": piece})
    elif r.kind == "text":
        pieces = list(r.text_chunks()) + (["x" * r.oversized] if r.oversized else [])
        for piece in pieces:
            yield ev("step.delta", index=0, delta={"type": "text", "text": piece})
    yield ev("step.stop", index=0)
    final = interactions_object(r, model, now)
    yield ev("interaction.status_update", interaction_id=final["id"], status=final["status"])
    final.pop("steps")
    yield ev("interaction.completed", interaction=final)


RENDER = {
    "openai.chat": (chat_collect, chat_stream),
    "anthropic.messages": (anthropic_collect, anthropic_stream),
    "openai.responses": (responses_collect, responses_stream),
    "google.generate": (google_collect, google_stream),
    "google.interactions": (interactions_collect, interactions_stream),
}


def in_stream_error(family, reply):
    body = error_body(family, reply)
    if family == "anthropic.messages":
        return "error", body
    if family == "openai.responses":
        return "error", {"type": "error", "code": body["error"]["code"], "message": reply.message, "param": None,
                         "sequence_number": 0}
    if family == "google.interactions":
        return "error", {"event_type": "error", "error": {"code": str(body["error"]["status"]),
                                                          "message": reply.message}}
    return None, body


def _compressor(encoding):
    # HTTP's "deflate" is the zlib format; "gzip" its own.
    return zlib.compressobj(wbits=31 if encoding == "gzip" else 15)


# --- the server ------------------------------------------------------------------

class _Server(PeerHTTPServer):
    def __init__(self, address):
        super().__init__(address, _Handler)
        self.replies = deque()
        self.records = []
        self.counter = 0

    def handle_error(self, request, client_address):
        # A client that hung up on a stalled or cut reply is part of the test.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)

    def next_reply(self):
        with self.lock:
            self.counter += 1
            spec = self.replies.popleft() if self.replies else {}
            return Reply(spec, self.counter)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeVendor/1"

    def log_message(self, format, *args):  # quiet: tests read the records instead
        pass

    # -- plumbing
    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send_json(self, status, obj, extra=None, raw=None, encoding=None):
        data = raw if raw is not None else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if encoding:
            compressor = _compressor(encoding)
            data = compressor.compress(data) + compressor.flush()
            self.send_header("Content-Encoding", encoding)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def _sleep(self, ms):
        self.server.stopping.wait(ms / 1000.0)

    def do_GET(self):
        if self.path == "/_fake/requests":
            with self.server.lock:
                records = list(self.server.records)
            self._send_json(200, records)
        else:
            self._send_json(404, {"error": {"message": "not found"}})

    def do_POST(self):
        raw = self._body()
        path = self.path
        if path == "/_fake/script":
            replies = json.loads(raw or b"{}").get("replies", [])
            for spec in replies:
                Reply(spec, 0)  # refuse a bad script at once, not at use
            with self.server.lock:
                self.server.replies.extend(replies)
            self._send_json(200, {"queued": len(self.server.replies)})
            return
        if path == "/_fake/reset":
            with self.server.lock:
                self.server.replies.clear()
                self.server.records.clear()
            self._send_json(200, {})
            return
        family = family_of(path)
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = None
        split = urlsplit(path)
        stream = family == "google.generate" and split.path.endswith(":streamGenerateContent") or \
            (family not in (None, "google.generate") and isinstance(body, dict) and body.get("stream") is True)
        record = {"method": "POST", "path": split.path, "query": {k: v[-1] for k, v in parse_qs(split.query).items()},
                  "headers": {k.lower(): v for k, v in self.headers.items()}, "body": raw.decode("utf-8", "replace"),
                  "json": body, "family": family, "stream": stream}
        with self.server.lock:
            self.server.records.append(record)
        if family is None:
            self._send_json(404, {"error": {"message": "no such endpoint", "type": "invalid_request_error"}})
            return
        if not isinstance(body, dict):
            self._send_json(400, {"error": {"code": 400, "message": "request body is not a JSON object",
                                            "status": "INVALID_ARGUMENT", "type": "invalid_request_error"}})
            return
        reply = self.server.next_reply()
        model = body.get("model") or split.path.rsplit("/", 1)[-1].split(":")[0]
        if reply.stall_ms and reply.stall_at == "head":
            self._sleep(reply.stall_ms)
        extra = {"Retry-After": str(reply.retry_after)} if reply.retry_after is not None else {}
        extra["x-request-id"] = "req_fake_%d" % reply.number
        extra.update(reply.headers)
        if reply.http_error:
            self._send_json(reply.status, reply.body if reply.has_body else error_body(family, reply), extra,
                            encoding=reply.encoding)
            return
        now = int(time.time())
        collect, events = RENDER[family]
        if stream:
            scripted = reply.events is not None
            self._stream(family, reply, reply.events if scripted else events(reply, model, now, body), extra)
        else:
            self._collect(reply, reply.body if reply.has_body else collect(reply, model, now), extra)

    def _collect(self, reply, obj, extra):
        data = json.dumps(obj).encode()
        if reply.malformed:
            data = reply.raw if reply.raw is not None else data[: max(1, len(data) // 2)]
        if reply.truncate_after is not None:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self._send_json(200, None, extra, raw=data, encoding=reply.encoding)

    def _stream(self, family, reply, events, extra):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        compressor = _compressor(reply.encoding) if reply.encoding else None
        if compressor:
            self.send_header("Content-Encoding", reply.encoding)
        for k, v in extra.items():
            self.send_header(k, v)
        self.end_headers()

        def write_chunk(data, last=False):
            if compressor:
                data = compressor.compress(data) + compressor.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH)
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()
        eol = "\r\n" if family == "google.generate" else "\n"
        pending = []
        pending_size = [0]

        def flush():
            if pending:
                write_chunk("".join(pending).encode("utf-8", "surrogateescape"))  # raw bytes pass as they are
                del pending[:]
                pending_size[0] = 0

        def frame(name, obj):
            data = obj if isinstance(obj, str) else json.dumps(obj)
            return ("event: %s%s" % (name, eol) if name else "") + "data: " + data + eol + eol

        sent = 0
        try:
            if family == "anthropic.messages" or family == "openai.responses":
                pending.append(": fake vendor stream" + eol)  # a comment line, as proxies and vendors send
            for name, obj in events:
                if reply.abort_after is not None and sent >= int(reply.abort_after):
                    flush()
                    self.wfile.write(b"40\r\ndata: {\"cut")  # a chunk that never ends
                    self.wfile.flush()
                    self.close_connection = True
                    return
                if reply.truncate_after is not None and sent >= int(reply.truncate_after):
                    break
                if reply.kind == "error" and sent == 1:
                    name, obj = in_stream_error(family, reply)
                    pending.append(frame(name, obj))
                    break
                if reply.malformed and sent == 1:
                    obj = reply.raw.decode("utf-8", "surrogateescape") if reply.raw is not None else '{"broken": '
                text = frame(name, obj)
                pending.append(text)
                pending_size[0] += len(text)
                sent += 1
                if reply.stall_ms and reply.stall_at != "head" and sent == int(reply.stall_at):
                    flush()
                    self._sleep(reply.stall_ms)
                if reply.event_delay_ms:
                    flush()
                    self._sleep(reply.event_delay_ms)
                elif pending_size[0] >= 16384:
                    flush()
            flush()
            if reply.hold_open_ms:
                self._sleep(reply.hold_open_ms)
            if compressor:
                write_chunk(b"", last=True)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class FakeVendor(ServerThread):
    """The server in this process, on a thread: `with FakeVendor() as fv:`."""

    poll_interval = 0.05
    thread_name = "fake-vendor"

    def __init__(self, host="127.0.0.1", port=0):
        super().__init__(_Server((host, port)))
        self.host = host

    @property
    def base_url(self):
        return "http://%s:%d" % (self.host, self.port)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def script(self, *replies):
        with self._server.lock:
            for spec in replies:
                Reply(spec, 0)
                self._server.replies.append(spec)

    def reset(self):
        with self._server.lock:
            self._server.replies.clear()
            self._server.records.clear()

    def requests(self):
        with self._server.lock:
            return json.loads(json.dumps(self._server.records))


class FakeVendorProcess(PeerProcess):
    """The server in a child process, driven over its control endpoints.

    A separate process keeps the fake answering even while the test's own
    interpreter is blocked (for instance inside a call that holds the GIL)."""

    peer_script = os.path.abspath(__file__)
    port_marker = "FAKE_VENDOR_PORT"

    def _call(self, method, path, payload=None):
        data = json.dumps(payload).encode() if payload is not None else (b"{}" if method == "POST" else None)
        req = urllib.request.Request(self.base_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read())

    def script(self, *replies):
        self._call("POST", "/_fake/script", {"replies": list(replies)})

    def reset(self):
        self._call("POST", "/_fake/reset")

    def requests(self):
        return self._call("GET", "/_fake/requests")


def main(argv=None):
    return serve_until_told(lambda port: FakeVendor(port=port), "FAKE_VENDOR_PORT", "Loopback fake of five LLM vendor APIs.", argv)


if __name__ == "__main__":
    sys.exit(main())
