"""The rules every family follows in both modes, each tried on every family
collected and streamed: an error reply's body is read within its bounds
and the reply keeps its status and retry hint; an answer the vendor reports
unfinished keeps what it carried; a JSON number beyond 64 bits leaves the
answer whole; a value of the wrong type where the format names its type is
a corrupt reply; the key is redacted however the vendor encodes it."""
import json
import time
import urllib.parse

import pytest

from tarvello_engine import _tarvello as t

from provider_runtime_helpers import FAMILIES, scripted_call
from reply_shapes import INTERACTION, RESPONSE, TEXT_STEP, answers_with_numbers, numbers_reply, raw, typed

COLLECT, STREAM = t.ProviderMode.Collect, t.ProviderMode.Stream
MODES = pytest.mark.parametrize("mode", [COLLECT, STREAM], ids=["collect", "stream"])
EACH_FAMILY = pytest.mark.parametrize("family", FAMILIES)
Kind = t.ProviderErrorKind


# --- error bodies: bounded in bytes read and in time ---------------------------

@pytest.mark.parametrize("reply, timeout_ms, kind", [
    # A body that never ends, sent as fast as the client reads it.
    ({"status": 500, "endless": True}, None, Kind.RemoteFailure),
    # One that trickles past the call's deadline: the 429 already received is
    # the answer, with its retry hint, not a deadline.
    ({"status": 429, "endless": True, "drip_ms": 50, "retry_after": "3"}, 1500, Kind.RateLimited),
    # A compressed body that decodes to far more than the limit.
    ({"status": 503, "endless": True, "encoding": "gzip"}, None, Kind.Overloaded),
], ids=["endless", "trickle-past-deadline", "gzip"])
@MODES
@EACH_FAMILY
def test_an_error_body_is_read_within_its_bounds(vendor, family, mode, reply, timeout_ms, kind):
    started = time.monotonic()
    outcome, events = scripted_call(vendor, family, mode, dict(reply, kind="error"), timeout_ms=timeout_ms,
                                    retry=t.ProviderRetryPolicy())
    assert time.monotonic() - started < 12  # never the server's patience (a minute)
    error = outcome.failure.error
    assert (error.kind, error.http_status) == (kind, reply["status"]), error.safe_message
    if "retry_after" in reply:
        assert error.retry_after_ms == 3000
    assert events[-1].kind == "Fail" and events[-1].value.error.http_status == reply["status"]


# --- unfinished answers keep what they carried ---------------------------------

RESPONSE_USAGE = {"input_tokens": 12, "output_tokens": 7, "total_tokens": 19}
RESPONSE_TEXT_ITEM = {"type": "message", "id": "msg_1", "role": "assistant", "status": "in_progress",
                      "content": [{"type": "output_text", "text": "Part", "annotations": []}]}
INTERACTION_USAGE = {"total_input_tokens": 12, "total_output_tokens": 7}


def chat_chunk(delta=None, **fields):
    choices = [] if delta is None else [{"index": 0, "delta": delta, "finish_reason": None}]
    return None, dict({"id": "c1", "object": "chat.completion.chunk", "model": "m", "choices": choices}, **fields)


def responses_stream(status):
    item_event = dict(item_id="msg_1", output_index=0, content_index=0)
    return [typed("response.created", response=dict(RESPONSE, status="in_progress", output=[])),
            typed("response.output_item.added", output_index=0, item=dict(RESPONSE_TEXT_ITEM, content=[])),
            typed("response.content_part.added", part={"type": "output_text", "text": ""}, **item_event),
            typed("response.output_text.delta", delta="Part", **item_event),
            typed("response.completed", response=dict(RESPONSE, status=status, output=[], usage=RESPONSE_USAGE))]


def interactions_stream(*end):
    def ev(kind, **fields):
        return typed(kind, "event_type", **fields)
    return [ev("interaction.created", interaction=dict(INTERACTION, status="in_progress")),
            ev("step.start", index=0, step={"type": "model_output"}),
            ev("step.delta", index=0, delta={"type": "text", "text": "Part"})] + [ev(k, **f) for k, f in end]


UNFINISHED = [
    ("openai.chat", COLLECT, {"body": {"id": "c1", "object": "chat.completion", "model": "m", "choices": [
        {"index": 0, "message": {"role": "assistant", "content": "Part"}, "finish_reason": None}],
        "usage": {"prompt_tokens": 12, "completion_tokens": 7}}}, Kind.ProtocolCorrupt),
    ("openai.chat", STREAM, {"events": [chat_chunk({"role": "assistant", "content": "Part"}),
                                        chat_chunk(usage={"prompt_tokens": 12, "completion_tokens": 7}),
                                        (None, "[DONE]")]}, Kind.ProtocolCorrupt),
    ("anthropic.messages", STREAM, {"events": [
        typed("message_start", message={"id": "msg_1", "type": "message", "role": "assistant", "model": "m",
                                        "content": [], "usage": {"input_tokens": 12, "output_tokens": 7}}),
        typed("content_block_start", index=0, content_block={"type": "text", "text": ""}),
        typed("content_block_delta", index=0, delta={"type": "text_delta", "text": "Part"})]}, Kind.Truncated),
    ("openai.responses", COLLECT, {"body": dict(RESPONSE, status="cancelled", output=[RESPONSE_TEXT_ITEM],
                                                usage=RESPONSE_USAGE)}, Kind.RemoteFailure),
    ("openai.responses", COLLECT, {"body": dict(RESPONSE, status="in_progress", output=[RESPONSE_TEXT_ITEM],
                                                usage=RESPONSE_USAGE)}, Kind.Truncated),
    ("openai.responses", STREAM, {"events": responses_stream("cancelled")}, Kind.RemoteFailure),
    ("openai.responses", STREAM, {"events": responses_stream("in_progress")}, Kind.Truncated),
    ("google.generate", STREAM, {"events": [(None, {"candidates": [
        {"index": 0, "content": {"role": "model", "parts": [{"text": "Part"}]}}],
        "usageMetadata": {"promptTokenCount": 12, "candidatesTokenCount": 7}})]}, Kind.Truncated),
    ("google.interactions", COLLECT, {"body": dict(INTERACTION, status="incomplete", steps=[TEXT_STEP],
                                                   usage=INTERACTION_USAGE)}, Kind.Truncated),
    ("google.interactions", COLLECT, {"body": dict(INTERACTION, status="cancelled", steps=[TEXT_STEP],
                                                   usage=INTERACTION_USAGE)}, Kind.RemoteFailure),
    ("google.interactions", STREAM, {"events": interactions_stream(("interaction.completed", {
        "interaction": dict(INTERACTION, status="incomplete", usage=INTERACTION_USAGE)}))}, Kind.Truncated),
    ("google.interactions", STREAM, {"events": interactions_stream(("interaction.cancelled", {
        "interaction": dict(INTERACTION, status="cancelled", usage=INTERACTION_USAGE)}))}, Kind.RemoteFailure),
]


# Every family and mode with a form of answer the vendor leaves unfinished
# (an anthropic.messages or google.generate body collected whole always ends).
@pytest.mark.parametrize("family, mode, reply, kind", UNFINISHED, ids=[
    "%s-%s-%s" % (family, "collect" if mode == COLLECT else "stream", str(kind).rsplit(".", 1)[-1])
    for family, mode, _, kind in UNFINISHED])
def test_an_unfinished_answer_keeps_its_partial_text_and_usage(vendor, family, mode, reply, kind):
    outcome, events = scripted_call(vendor, family, mode, reply)
    assert outcome.failure is not None and outcome.failure.error.kind == kind, outcome.failure
    assert outcome.text == "Part"
    usage = outcome.failure.partial.usage
    assert (usage.input_total.value, usage.output_total.value) == (12, 7)
    assert events[-1].kind == "Fail" and "Stop" not in [e.kind for e in events]


def test_a_whole_usage_after_a_partial_one_replaces_it(vendor):
    # google.generate may give the prompt's count with the finish reason and
    # the whole count in the chunk after it.
    def chunk(parts=None, finish=None, **usage):
        candidate = {"index": 0, "content": {"role": "model", "parts": parts or []}}
        if finish:
            candidate["finishReason"] = finish
        return None, {"candidates": [candidate], "usageMetadata": usage}
    events = [chunk([{"text": "Hi"}], promptTokenCount=12), chunk(finish="STOP", promptTokenCount=12),
              chunk(promptTokenCount=12, candidatesTokenCount=7, totalTokenCount=19)]
    outcome, _ = scripted_call(vendor, "google.generate", STREAM, {"events": events})
    usage = outcome.completion.usage
    assert (outcome.text, usage.input_total.value, usage.output_total.value, usage.total.value) == ("Hi", 12, 7, 19)


# --- numbers beyond 64 bits leave the answer whole ------------------------------

@MODES
@EACH_FAMILY
def test_numbers_beyond_64_bits_leave_the_answer_whole(vendor, family, mode):
    outcome, events = scripted_call(vendor, family, mode, numbers_reply(family, mode, "12"))
    assert outcome.failure is None, outcome.failure.error.safe_message
    assert outcome.text == "Hi" and outcome.completion.usage.input_total.value == 12
    [call] = [p for p in outcome.completion.messages[0].parts if isinstance(p, t.ProviderToolCall)]
    # As the vendors' own clients read them: the nearest double (and the
    # infinity no JSON text can hold reaches Python as null).
    assert call.name == "f" and call.input == {"big": 2.0 ** 64, "neg": -(2.0 ** 63), "long": 1.2345678901234568e22,
                                               "huge": None}


@MODES
@EACH_FAMILY
def test_a_count_beyond_64_bits_fails_naming_its_member(vendor, family, mode):
    outcome, _ = scripted_call(vendor, family, mode, numbers_reply(family, mode, "18446744073709551616"))
    error = outcome.failure.error
    member = {"openai.chat": "prompt_tokens", "anthropic.messages": "input_tokens", "openai.responses": "input_tokens",
              "google.generate": "promptTokenCount", "google.interactions": "total_input_tokens"}[family]
    assert error.kind == Kind.ProtocolCorrupt and '"%s"' % member in error.safe_message, error.safe_message


# --- one typing rule: a value of the wrong type is a corrupt reply -------------

def mistyped_reply(family, mode, old, new):
    """The family's answer with the JSON text `old` (the text piece "Hi", a
    tool name, a stop reason) written as `new` wherever it stands."""
    def swap(obj):
        return raw(obj, "12").replace(old, new)
    body, events = answers_with_numbers(family, args_text="{}")
    if mode == COLLECT:
        return {"body_text": swap(body)}
    return {"events": [(name, data if isinstance(data, str) else swap(data)) for name, data in events]}


@pytest.mark.parametrize("value", ["5", "{}", "[]", "true"], ids=["number", "object", "list", "bool"])
@MODES
@EACH_FAMILY
def test_a_text_piece_of_the_wrong_type_is_a_corrupt_reply(vendor, family, mode, value):
    outcome, events = scripted_call(vendor, family, mode, mistyped_reply(family, mode, '"Hi"', value))
    assert outcome.failure is not None, outcome.text
    assert outcome.failure.error.kind == Kind.ProtocolCorrupt, outcome.failure.error.safe_message
    assert [e.kind for e in events].count("Fail") == 1


# Why the answer stopped: a reason, or (openai.responses, google.interactions) a status.
STOP_MEMBER = {"anthropic.messages": '"stop_reason": "tool_use"', "google.generate": '"finishReason": "STOP"',
               "openai.chat": '"finish_reason": "tool_calls"', "openai.responses": '"status": "completed"',
               "google.interactions": '"status": "completed"'}


@pytest.mark.parametrize("what", ["tool name", "stop reason"])
@MODES
@EACH_FAMILY
def test_a_tool_name_or_stop_reason_of_the_wrong_type_is_a_corrupt_reply(vendor, family, mode, what):
    if what == "tool name":
        old, new = '"name": "f"', '"name": 7'
    else:
        old = STOP_MEMBER[family]
        new = old.split(":")[0] + ": 3"
    outcome, _ = scripted_call(vendor, family, mode, mistyped_reply(family, mode, old, new))
    assert outcome.failure is not None, (outcome.text, outcome.completion.stop.raw)
    assert outcome.failure.error.kind == Kind.ProtocolCorrupt
    assert '"%s"' % old.split('"')[1] in outcome.failure.error.safe_message


# --- the key, however the vendor encodes it, is redacted -------------------------

KEY = "sk-test+key/with=0123456789"


def every_byte(text, hexdigits="%02X"):
    return "".join("%" + hexdigits % b for b in text.encode())


ENCODINGS = {
    "every-byte": every_byte(KEY),
    "every-byte-lower": every_byte(KEY, "%02x"),
    "twice": urllib.parse.quote(urllib.parse.quote(KEY, safe=""), safe=""),
    "mixed": KEY[:5] + every_byte(KEY[5:12]) + urllib.parse.quote(urllib.parse.quote(KEY[12:], safe=""), safe=""),
}


@pytest.mark.parametrize("encoding", sorted(ENCODINGS))
@MODES
@EACH_FAMILY
def test_every_encoding_of_the_key_is_redacted(vendor, family, mode, encoding):
    echoed = ENCODINGS[encoding]
    outcome, events = scripted_call(vendor, family, mode, {
        "kind": "error", "status": 500, "message": "bad key %s in /v1?key=%s" % (echoed, echoed),
        "error_type": "server_error key=" + echoed}, api_key=KEY, retry=t.ProviderRetryPolicy())
    error = outcome.failure.error
    assert error.http_status == 500
    texts = [error.safe_message, error.vendor_code, events[-1].value.error.safe_message,
             events[-1].value.error.vendor_code]
    for text in texts:
        assert echoed not in text and KEY not in text, text
        assert urllib.parse.unquote(urllib.parse.unquote(text)).count(KEY) == 0, text
    assert error.safe_message.count("[redacted]") == 2
