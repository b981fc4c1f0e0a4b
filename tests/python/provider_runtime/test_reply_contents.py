"""What a reply holds reaches the outcome whole, and once: content a stream's
start event carries, the last final value of each part, usage sent after the
finish, the answer of index 0 among several, a tool name sent in fragments;
a value of the wrong type is a corrupt reply, an answer the vendor reports
unfinished is a failure, and one vendor code is one failure kind whichever
event carries it. A key echoed anywhere in the reply's envelope is redacted.
The fake vendor sends each reply exactly as scripted here."""
import json
import urllib.parse

import pytest

from tarvello_engine import _tarvello as t

from provider_runtime_helpers import FAMILIES, scripted_call

COLLECT, STREAM = t.ProviderMode.Collect, t.ProviderMode.Stream
Kind = t.ProviderErrorKind


def typed(kind, key="type", **fields):
    return kind, dict({key: kind}, **fields)


def calls(outcome):
    return [(p.name, p.input) for p in outcome.completion.messages[0].parts if isinstance(p, t.ProviderToolCall)]


# --- content of start events --------------------------------------------------

MESSAGE = {"id": "msg_1", "type": "message", "role": "assistant", "model": "m", "content": [], "usage": {}}


def anthropic_block(block, *deltas, stop="end_turn"):
    out = [typed("message_start", message=MESSAGE), typed("content_block_start", index=0, content_block=block)]
    out += [typed("content_block_delta", index=0, delta=d) for d in deltas]
    return out + [typed("content_block_stop", index=0), typed("message_delta", delta={"stop_reason": stop}),
                  typed("message_stop")]


INTERACTION = {"id": "int_1", "object": "interaction", "model": "m"}


def interactions_step(step, *deltas, status="completed"):
    def ev(kind, **fields):
        return typed(kind, "event_type", **fields)
    return ([ev("interaction.created", interaction=dict(INTERACTION, status="in_progress")),
             ev("step.start", index=0, step=step)] + [ev("step.delta", index=0, delta=d) for d in deltas] +
            [ev("step.stop", index=0), ev("interaction.completed", interaction=dict(INTERACTION, status=status))])


TOOL = {"type": "tool_use", "id": "toolu_1", "name": "get_weather"}
CALL = {"type": "function_call", "id": "call_1", "name": "get_weather"}
OSLO = {"city": "Oslo"}


@pytest.mark.parametrize("family, events, text, tool_calls", [
    ("anthropic.messages", anthropic_block({"type": "text", "text": "Hel"}, {"type": "text_delta", "text": "lo"}),
     "Hello", []),
    ("anthropic.messages", anthropic_block(dict(TOOL, input=OSLO), stop="tool_use"), "", [("get_weather", OSLO)]),
    # Deltas of the input replace what the start carried, as the vendor's client reads them.
    ("anthropic.messages", anthropic_block(dict(TOOL, input={}), {"type": "input_json_delta",
                                                                  "partial_json": '{"city":"Rome"}'}, stop="tool_use"),
     "", [("get_weather", {"city": "Rome"})]),
    ("anthropic.messages", anthropic_block(dict(TOOL, input={}), stop="tool_use"), "", [("get_weather", {})]),
    ("google.interactions", interactions_step(dict(CALL, arguments=OSLO), status="requires_action"), "",
     [("get_weather", OSLO)]),
    ("google.interactions", interactions_step({"type": "model_output", "content": [{"type": "text", "text": "Hel"}]},
                                              {"type": "text", "text": "lo"}), "Hello", []),
], ids=["anthropic-text", "anthropic-input", "anthropic-input-then-deltas", "anthropic-empty-input",
        "interactions-arguments", "interactions-text"])
def test_content_of_a_start_event_is_kept(vendor, family, events, text, tool_calls):
    outcome, seen = scripted_call(vendor, family, STREAM, {"events": events})
    assert outcome.failure is None, outcome.failure.error.safe_message
    assert outcome.text == text and calls(outcome) == tool_calls
    deltas = "".join(e.value.bytes for e in seen if e.kind == "PartDelta" and e.value.kind == t.ProviderPartKind.Text)
    assert deltas == text


def chat_chunk(delta, finish=None, index=0):
    return None, {"id": "c1", "object": "chat.completion.chunk", "model": "m",
                  "choices": [{"index": index, "delta": delta, "finish_reason": finish}]}


def chat_body(*choices):
    return {"id": "c1", "object": "chat.completion", "model": "m", "choices": list(choices)}


def chat_choice(index=0, finish="stop", **message):
    return {"index": index, "finish_reason": finish, "message": dict({"role": "assistant"}, **message)}


def chat_tool_stream(arguments):
    call = {"index": 0, "id": "call_1", "type": "function", "function": {"name": "f", "arguments": arguments}}
    return [chat_chunk({"role": "assistant", "tool_calls": [call]}), chat_chunk({}, "tool_calls"), (None, "[DONE]")]


def responses_event(kind, **fields):
    return typed(kind, **fields)


RESPONSE = {"id": "resp_1", "object": "response", "model": "m", "status": "completed"}
FUNCTION_ITEM = {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "f", "status": "completed"}


@pytest.mark.parametrize("family, mode, reply", [
    ("openai.chat", STREAM, {"events": chat_tool_stream(OSLO)}),
    ("openai.chat", COLLECT, {"body": chat_body(chat_choice(finish="tool_calls", tool_calls=[
        {"id": "call_1", "type": "function", "function": {"name": "f", "arguments": OSLO}}]))}),
    ("openai.responses", COLLECT, {"body": dict(RESPONSE, output=[dict(FUNCTION_ITEM, arguments=OSLO)])}),
    ("openai.responses", STREAM, {"events": [
        responses_event("response.created", response=dict(RESPONSE, status="in_progress", output=[])),
        responses_event("response.output_item.added", output_index=0, item=dict(FUNCTION_ITEM, arguments="")),
        responses_event("response.function_call_arguments.delta", item_id="fc_1", output_index=0, delta=OSLO)]}),
    ("anthropic.messages", STREAM, {"events": anthropic_block(dict(TOOL, input={}), {"type": "input_json_delta",
                                                                                     "partial_json": 42})}),
    ("anthropic.messages", COLLECT, {"body": dict(MESSAGE, content=[dict(TOOL, input="{}")], stop_reason="tool_use")}),
    ("google.interactions", COLLECT, {"body": dict(INTERACTION, status="requires_action",
                                                   steps=[dict(CALL, arguments='{"city": "Oslo"}')])}),
    ("google.generate", COLLECT, {"body": {"candidates": [{"content": {"role": "model", "parts": [
        {"functionCall": {"name": "f", "args": "{}"}}]}, "finishReason": "STOP"}]}}),
], ids=["chat-stream", "chat-collect", "responses-collect", "responses-stream", "anthropic-stream",
        "anthropic-collect", "interactions-collect", "generate-collect"])
def test_tool_arguments_of_the_wrong_type_are_a_corrupt_reply(vendor, family, mode, reply):
    outcome, seen = scripted_call(vendor, family, mode, reply)
    assert outcome.failure is not None, calls(outcome)
    assert outcome.failure.error.kind == Kind.ProtocolCorrupt
    assert seen[-1].kind == "Fail"


# --- openai.responses: the last final value of each part --------------------

MESSAGE_ITEM = {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed"}


def output_text(text):
    return dict(MESSAGE_ITEM, content=[{"type": "output_text", "text": text, "annotations": []}])


def text_stream(deltas, text_done=None, part_done=None, item_done=None, completed=None):
    """A streamed message item: its deltas, then each final value given (None: that event is left out)."""
    where = dict(item_id="msg_1", output_index=0, content_index=0)
    out = [responses_event("response.created", response=dict(RESPONSE, status="in_progress", output=[])),
           responses_event("response.output_item.added", output_index=0, item=dict(MESSAGE_ITEM, content=[])),
           responses_event("response.content_part.added", part={"type": "output_text", "text": ""}, **where)]
    out += [responses_event("response.output_text.delta", delta=d, **where) for d in deltas]
    if text_done is not None:
        out.append(responses_event("response.output_text.done", text=text_done, **where))
    if part_done is not None:
        out.append(responses_event("response.content_part.done", part={"type": "output_text", "text": part_done},
                                   **where))
    if item_done is not None:
        out.append(responses_event("response.output_item.done", output_index=0, item=output_text(item_done)))
    final = [output_text(completed)] if completed is not None else []
    return out + [responses_event("response.completed", response=dict(RESPONSE, output=final))]


@pytest.mark.parametrize("events, expected", [
    (text_stream(["Hello", " world"], text_done="Hello world\n"), "Hello world\n"),
    (text_stream(["Caf", "e\u0301"], text_done="Caf\u00e9", part_done="Caf\u00e9"), "Caf\u00e9"),
    (text_stream(["a\r\n", "b"], text_done="a\nb"), "a\nb"),
    (text_stream(["See [1]."], text_done="See [1].", item_done="See \u30101\u2020source\u3011."),
     "See \u30101\u2020source\u3011."),
    (text_stream(["Hi"], text_done="Hi", part_done="Hi", item_done="Hi", completed="Hi there."), "Hi there."),
    (text_stream(["Hi"]), "Hi"),
], ids=["trailing-newline", "normalisation", "crlf", "citation-in-item", "completed-last", "deltas-only"])
def test_responses_take_the_last_final_value_of_a_part(vendor, events, expected):
    outcome, seen = scripted_call(vendor, "openai.responses", STREAM, {"events": events})
    assert outcome.failure is None, outcome.failure.error.safe_message
    assert outcome.text == expected
    seal = [e.value for e in seen if e.kind == "PartSeal"]
    assert [s.snapshot for s in seal] == [expected]


def test_responses_arguments_take_the_final_value(vendor):
    where = dict(item_id="fc_1", output_index=0)
    events = [responses_event("response.created", response=dict(RESPONSE, status="in_progress", output=[])),
              responses_event("response.output_item.added", output_index=0, item=dict(FUNCTION_ITEM, arguments="")),
              responses_event("response.function_call_arguments.delta", delta='{"city": "Oslo"}', **where),
              responses_event("response.function_call_arguments.done", arguments='{"city":"Oslo"}', **where),
              responses_event("response.completed", response=dict(RESPONSE, output=[
                  dict(FUNCTION_ITEM, arguments='{"city":"Oslo","unit":"C"}')]))]
    outcome, _ = scripted_call(vendor, "openai.responses", STREAM, {"events": events})
    assert calls(outcome) == [("f", {"city": "Oslo", "unit": "C"})]


# --- google.generate and openai.chat: the whole stream, the answer of index 0 --

def generate_chunk(*candidates, usage=None):
    out = {"responseId": "r1", "modelVersion": "m", "candidates": list(candidates)}
    if usage is not None:
        out["usageMetadata"] = usage
    return None, out


def candidate(text, index=0, finish=None):
    out = {"content": {"role": "model", "parts": [{"text": text}]}, "index": index}
    if finish:
        out["finishReason"] = finish
    return out


USAGE = {"promptTokenCount": 7, "candidatesTokenCount": 2, "totalTokenCount": 9}


def test_generate_reads_usage_sent_after_the_finish(vendor):
    events = [generate_chunk(candidate("Hel")), generate_chunk(candidate("lo", finish="STOP")),
              (None, {"responseId": "r1", "modelVersion": "m", "usageMetadata": USAGE})]
    outcome, seen = scripted_call(vendor, "google.generate", STREAM, {"events": events})
    assert outcome.failure is None, outcome.failure.error.safe_message
    assert outcome.text == "Hello"
    usage = outcome.completion.usage
    assert (usage.input_total.value, usage.output_total.value, usage.total.value) == (7, 2, 9)
    kinds = [e.kind for e in seen]
    assert kinds.count("Stop") == 1 and kinds[-1] == "Commit"


@pytest.mark.parametrize("family, mode, reply", [
    ("google.generate", STREAM, {"events": [
        generate_chunk(candidate("other", index=1), candidate("Hel")),
        generate_chunk(candidate(" no", index=1, finish="STOP"), candidate("lo", finish="STOP"), usage=USAGE)]}),
    ("google.generate", COLLECT, {"body": {"candidates": [candidate("other", index=1, finish="STOP"),
                                                          candidate("Hello", finish="STOP")], "usageMetadata": USAGE}}),
    ("openai.chat", STREAM, {"events": [chat_chunk({"role": "assistant", "content": "other"}, index=1),
                                        chat_chunk({"role": "assistant", "content": "Hel"}),
                                        chat_chunk({"content": "lo"}), chat_chunk({}, "length", index=1),
                                        chat_chunk({}, "stop"), (None, "[DONE]")]}),
    ("openai.chat", COLLECT, {"body": chat_body(chat_choice(1, content="other", finish="length"),
                                                chat_choice(0, content="Hello"))}),
], ids=["generate-stream", "generate-collect", "chat-stream", "chat-collect"])
def test_the_answer_is_the_one_of_index_0(vendor, family, mode, reply):
    outcome, _ = scripted_call(vendor, family, mode, reply)
    assert outcome.failure is None, outcome.failure.error.safe_message
    assert outcome.text == "Hello"
    assert outcome.completion.stop.kind == t.ProviderStopKind.EndTurn


def test_chat_tool_name_in_fragments_is_joined(vendor):
    first = {"index": 0, "id": "call_1", "type": "function", "function": {"name": "get_", "arguments": ""}}
    rest = {"index": 0, "function": {"name": "weather", "arguments": '{"city":"Oslo"}'}}
    events = [chat_chunk({"role": "assistant", "tool_calls": [first]}), chat_chunk({"tool_calls": [rest]}),
              chat_chunk({}, "tool_calls"), (None, "[DONE]")]
    outcome, _ = scripted_call(vendor, "openai.chat", STREAM, {"events": events})
    assert calls(outcome) == [("get_weather", OSLO)]


# --- unfinished answers, and one kind per vendor code -------------------------

def interactions_events(*middle, final=None):
    def ev(kind, **fields):
        return typed(kind, "event_type", **fields)
    out = [ev("interaction.created", interaction=dict(INTERACTION, status="in_progress"))]
    out += [ev(kind, **fields) for kind, fields in middle]
    if final is not None:
        out.append(ev("interaction.completed", interaction=dict(INTERACTION, **final)))
    return out


def responses_events(*middle, final=None, final_type="response.completed"):
    out = [responses_event("response.created", response=dict(RESPONSE, status="in_progress", output=[]))]
    out += [responses_event(kind, **fields) for kind, fields in middle]
    if final is not None:
        out.append(responses_event(final_type, response=dict(RESPONSE, output=[], **final)))
    return out


RATE_LIMIT = {"code": "rate_limit_exceeded", "message": "slow down"}


@pytest.mark.parametrize("family, mode, reply, kind", [
    # Unfinished statuses, collected and streamed, in both families that have them.
    ("openai.responses", COLLECT, {"body": dict(RESPONSE, status="cancelled", output=[])}, Kind.RemoteFailure),
    ("openai.responses", COLLECT, {"body": dict(RESPONSE, status="queued", output=[])}, Kind.Truncated),
    ("openai.responses", COLLECT, {"body": dict(RESPONSE, status="in_progress", output=[])}, Kind.Truncated),
    ("openai.responses", STREAM, {"events": responses_events(final={"status": "in_progress"})}, Kind.Truncated),
    ("openai.responses", STREAM, {"events": responses_events(final={"status": "cancelled"})}, Kind.RemoteFailure),
    ("google.interactions", COLLECT, {"body": dict(INTERACTION, status="incomplete")}, Kind.Truncated),
    ("google.interactions", COLLECT, {"body": dict(INTERACTION, status="in_progress")}, Kind.Truncated),
    ("google.interactions", COLLECT, {"body": dict(INTERACTION, status="queued")}, Kind.Truncated),
    ("google.interactions", STREAM, {"events": interactions_events(final={"status": "in_progress"})}, Kind.Truncated),
    ("google.interactions", COLLECT, {"body": dict(INTERACTION, status="cancelled")}, Kind.RemoteFailure),
    ("google.interactions", STREAM, {"events": interactions_events(
        ("interaction.cancelled", {"interaction": dict(INTERACTION, status="cancelled")}))}, Kind.RemoteFailure),
    ("openai.chat", COLLECT, {"body": chat_body(chat_choice(content="Hi", finish=None))}, Kind.ProtocolCorrupt),
    # One code, one kind, whichever event carries it.
    ("openai.responses", STREAM, {"events": responses_events(
        final={"status": "failed", "error": RATE_LIMIT}, final_type="response.failed")}, Kind.RateLimited),
    ("openai.responses", STREAM, {"events": responses_events(("error", RATE_LIMIT))}, Kind.RateLimited),
    ("openai.responses", COLLECT, {"body": dict(RESPONSE, status="failed", output=[], error=RATE_LIMIT)},
     Kind.RateLimited),
    ("google.interactions", COLLECT, {"body": dict(INTERACTION, status="failed", steps=[
        {"type": "model_output", "content": [], "error": {"code": 8, "message": "quota"}}])}, Kind.RateLimited),
    ("google.interactions", STREAM, {"events": interactions_events(
        ("error", {"error": {"code": 429, "message": "slow down"}}))}, Kind.RateLimited),
    ("google.interactions", STREAM, {"events": interactions_events(
        ("error", {"error": {"code": "RESOURCE_EXHAUSTED", "message": "slow down"}}))}, Kind.RateLimited),
    ("anthropic.messages", STREAM, {"events": [typed("message_start", message=MESSAGE), typed(
        "error", error={"type": "authentication_error", "message": "bad key"})]}, Kind.Authentication),
    ("anthropic.messages", COLLECT, {"body": {"type": "error", "error": {"type": "billing_error", "message": "pay"}}},
     Kind.QuotaExhausted),
    ("openai.chat", COLLECT, {"body": {"error": {"message": "slow down", "code": 429}}}, Kind.RateLimited),
], ids=lambda v: v if isinstance(v, str) else None)
def test_unfinished_answers_and_vendor_codes(vendor, family, mode, reply, kind):
    outcome, seen = scripted_call(vendor, family, mode, reply)
    assert outcome.failure is not None, outcome.text
    assert outcome.failure.error.kind == kind, outcome.failure.error.safe_message
    kinds = [e.kind for e in seen]
    assert kinds[-1] == "Fail" and "Stop" not in kinds


def test_an_http_error_and_the_same_code_in_a_stream_are_one_kind(vendor):
    http, _ = scripted_call(vendor, "anthropic.messages", COLLECT, {"kind": "error", "status": 401})
    assert http.failure.error.vendor_code == "authentication_error"
    events = [typed("message_start", message=MESSAGE),
              typed("error", error={"type": "authentication_error", "message": "bad key"})]
    streamed, _ = scripted_call(vendor, "anthropic.messages", STREAM, {"events": events})
    assert streamed.failure.error.kind == http.failure.error.kind == Kind.Authentication


# --- the key echoed in an answer's envelope, or URL-encoded in an error -------

KEY = "sk-test+key/with=0123456789"
ECHO = "echo " + KEY


def echoing_answer(family, mode):
    if family == "openai.chat":
        return {"body": dict(chat_body(chat_choice(content="Hi")), system_fingerprint=ECHO)}
    if family == "anthropic.messages":
        message = dict(MESSAGE, model=ECHO)
        if mode == COLLECT:
            return {"body": dict(message, content=[{"type": "text", "text": "Hi"}], stop_reason="end_turn")}
        return {"events": [typed("message_start", message=message)] + anthropic_block(
            {"type": "text", "text": "Hi"})[1:]}
    if family == "openai.responses":
        response = dict(RESPONSE, model=ECHO, output=[output_text("Hi")])
        return {"body": response} if mode == COLLECT else {
            "events": [responses_event("response.created", response=dict(response, status="in_progress")),
                       responses_event("response.completed", response=response)]}
    interaction = dict(INTERACTION, model=ECHO, status="completed")
    return {"body": dict(interaction, steps=[{"type": "model_output", "content": [{"type": "text", "text": "Hi"}]}])} \
        if mode == COLLECT else {"events": interactions_step(
            {"type": "model_output", "content": [{"type": "text", "text": "Hi"}]}, status="completed")[:-1] + [
            typed("interaction.completed", "event_type", interaction=interaction)]}


# The families whose answers have an envelope (an openai.chat stream has none).
@pytest.mark.parametrize("family, mode", [
    ("openai.chat", COLLECT), ("anthropic.messages", COLLECT), ("anthropic.messages", STREAM),
    ("openai.responses", COLLECT), ("openai.responses", STREAM), ("google.interactions", COLLECT),
    ("google.interactions", STREAM)], ids=lambda v: v if isinstance(v, str) else None)
def test_a_key_echoed_in_the_envelope_is_redacted(vendor, family, mode):
    outcome, seen = scripted_call(vendor, family, mode, echoing_answer(family, mode), api_key=KEY)
    assert outcome.failure is None, outcome.failure.error.safe_message
    envelopes = [outcome.completion.wire_envelope] + [e.value.payload for e in seen if e.kind == "ResponseEnvelope"]
    assert outcome.completion.wire_envelope is not None and len(envelopes) == 2
    for envelope in envelopes:
        text = json.dumps(envelope)
        assert KEY not in text and "[redacted]" in text


@pytest.mark.parametrize("quote", [urllib.parse.quote_plus, lambda key: urllib.parse.quote_plus(key).lower()],
                         ids=["upper-hex", "lower-hex"])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_url_encoded_key_in_an_error_is_redacted(vendor, family, quote):
    echoed = quote(KEY)
    assert echoed != KEY
    outcome, seen = scripted_call(vendor, family, COLLECT, {
        "kind": "error", "status": 400, "message": "bad request to /v1?key=%s (%s)" % (echoed, KEY),
        "error_type": "invalid_request_error key=" + echoed}, api_key=KEY)
    error = outcome.failure.error
    for text in (error.safe_message, error.vendor_code, seen[-1].value.error.safe_message):
        assert echoed not in text and KEY not in text
    assert error.safe_message.count("[redacted]") == 2
