"""Each family's documented 200 replies, collected and streamed, decode to
what they mean: a reply that is no answer, or the vendor's own error object,
is a failure; a failed or blocked answer says so; redacted thinking, server
tools, stop sequences, cached usage and part order come out the same way in
both modes. The fake vendor sends each reply exactly as scripted here."""
import json

import pytest

from tarvello_engine import _tarvello as t

from provider_runtime_helpers import API_KEY, FAMILIES, schema_provider, scripted_call, user

COLLECT, STREAM = t.ProviderMode.Collect, t.ProviderMode.Stream
NON_ANSWERS = [[1, 2], 42, "text", None, {}]

# The vendor's error object, as routing services send it with status 200.
ERROR_OBJECTS = {
    "openai.chat": {"error": {"message": "upstream overloaded", "type": "server_error", "code": "server_error"}},
    "openai.responses": {"error": {"message": "upstream overloaded", "type": "server_error", "code": "server_error"}},
    "anthropic.messages": {"type": "error", "error": {"type": "overloaded_error", "message": "upstream overloaded"}},
    "google.generate": {"error": {"code": 503, "message": "upstream overloaded", "status": "UNAVAILABLE"}},
    "google.interactions": {"error": {"code": 503, "message": "upstream overloaded", "status": "UNAVAILABLE"}},
}
ERROR_CODES = {"openai.chat": "server_error", "openai.responses": "server_error",
               "anthropic.messages": "overloaded_error", "google.generate": "UNAVAILABLE",
               "google.interactions": "UNAVAILABLE"}


def reply_for(mode, body=None, events=None):
    return {"body": body} if mode == COLLECT else {"events": events}


def assert_failed(outcome, events, kind, message=None):
    assert outcome.completion is None and outcome.failure is not None
    error = outcome.failure.error
    assert error.kind == kind, error.safe_message
    if message:
        assert message in error.safe_message
    assert events and events[-1].kind == "Fail"
    return error


def part_types(outcome):
    return [type(p).__name__ for p in outcome.completion.messages[0].parts]


@pytest.mark.parametrize("body", NON_ANSWERS, ids=["array", "number", "string", "null", "empty"])
@pytest.mark.parametrize("mode", [COLLECT, STREAM], ids=["collect", "stream"])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_reply_that_is_no_answer_fails(vendor, family, mode, body):
    event = (None, json.dumps(body))
    outcome, events = scripted_call(vendor, family, mode, reply_for(mode, body, [event]))
    kind = t.ProviderErrorKind.ProtocolCorrupt if mode == COLLECT else t.ProviderErrorKind.Truncated
    assert_failed(outcome, events, kind)


@pytest.mark.parametrize("mode", [COLLECT, STREAM], ids=["collect", "stream"])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_vendor_error_object_in_a_200_reply_is_that_failure(vendor, family, mode):
    body = ERROR_OBJECTS[family]
    name = "error" if family == "anthropic.messages" else None
    if family == "openai.responses":
        name, data = "error", {"type": "error", "code": "server_error", "message": "upstream overloaded"}
    elif family == "google.interactions":
        name, data = "error", {"event_type": "error", "error": {"code": "UNAVAILABLE", "message": "upstream overloaded"}}
    else:
        data = body
    outcome, events = scripted_call(vendor, family, mode, reply_for(mode, body, [(name, data)]))
    kind = t.ProviderErrorKind.RemoteFailure if family.startswith("openai.") else t.ProviderErrorKind.Overloaded
    error = assert_failed(outcome, events, kind, "upstream overloaded")
    assert error.vendor_code == ERROR_CODES[family]


# --- openai.responses ---------------------------------------------------------

def responses_stream(*middle, final="response.completed", response=None):
    base = {"id": "resp_1", "object": "response", "model": "m", "status": "in_progress", "output": []}
    out = [("response.created", {"type": "response.created", "response": base})]
    out += list(middle)
    out.append((final, {"type": final, "response": dict(base, **(response or {}))}))
    return out


FAILED_RESPONSE = {"status": "failed", "output": [], "error": {"code": "server_error", "message": "model crashed"}}


@pytest.mark.parametrize("mode", [COLLECT, STREAM], ids=["collect", "stream"])
def test_responses_failed_answer_is_a_failure(vendor, mode):
    body = dict({"id": "resp_1", "object": "response", "model": "m"}, **FAILED_RESPONSE)
    events = responses_stream(final="response.failed", response=FAILED_RESPONSE)
    outcome, seen = scripted_call(vendor, "openai.responses", mode, reply_for(mode, body, events))
    assert_failed(outcome, seen, t.ProviderErrorKind.RemoteFailure, "model crashed")


def ev(kind, **fields):
    return kind, dict(type=kind, **fields)


MESSAGE_ITEM = {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": "Checking.", "annotations": []}]}
CALL_ITEM = {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "get_weather",
             "arguments": '{"city":"Oslo"}', "status": "completed"}


@pytest.mark.parametrize("mode", [COLLECT, STREAM], ids=["collect", "stream"])
def test_responses_parts_follow_output_order(vendor, mode):
    done = {"status": "completed", "output": [MESSAGE_ITEM, CALL_ITEM]}
    body = dict({"id": "resp_1", "object": "response", "model": "m"}, **done)
    # The function call's item finishes while the message's text is still
    # streaming: arrival order is not output order.
    events = responses_stream(
        ev("response.output_item.added", output_index=0, item=dict(MESSAGE_ITEM, content=[])),
        ev("response.content_part.added", item_id="msg_1", output_index=0, content_index=0,
           part={"type": "output_text", "text": ""}),
        ev("response.output_item.added", output_index=1, item=dict(CALL_ITEM, arguments="")),
        ev("response.function_call_arguments.delta", item_id="fc_1", output_index=1, delta='{"city":"Oslo"}'),
        ev("response.output_item.done", output_index=1, item=CALL_ITEM),
        ev("response.output_text.delta", item_id="msg_1", output_index=0, content_index=0, delta="Checking."),
        ev("response.content_part.done", item_id="msg_1", output_index=0, content_index=0,
           part={"type": "output_text", "text": "Checking."}),
        ev("response.output_item.done", output_index=0, item=MESSAGE_ITEM),
        response=done)
    outcome, _ = scripted_call(vendor, "openai.responses", mode, reply_for(mode, body, events))
    assert part_types(outcome) == ["Text", "ProviderToolCall"]
    assert outcome.text == "Checking."


# --- google.generate ----------------------------------------------------------

BLOCKED = {"promptFeedback": {"blockReason": "SAFETY", "safetyRatings": []},
           "usageMetadata": {"promptTokenCount": 9, "totalTokenCount": 9}, "modelVersion": "m"}


@pytest.mark.parametrize("mode", [COLLECT, STREAM], ids=["collect", "stream"])
def test_generate_blocked_prompt_carries_its_reason(vendor, mode):
    outcome, events = scripted_call(vendor, "google.generate", mode, reply_for(mode, BLOCKED, [(None, BLOCKED)]))
    stop = outcome.completion.stop
    assert stop.kind == t.ProviderStopKind.ContentFilter and stop.raw == "SAFETY"
    assert stop.details["blockReason"] == "SAFETY"
    assert outcome.completion.messages[0].parts == []
    assert [e for e in events if e.kind == "Stop"]


# --- anthropic.messages -------------------------------------------------------

SEARCH_RESULT = [{"type": "web_search_result", "url": "https://example.org", "title": "Example",
                  "encrypted_content": "enc", "page_age": None}]
ANTHROPIC_BLOCKS = [
    {"type": "redacted_thinking", "data": "EncryptedBlob=="},
    {"type": "server_tool_use", "id": "srvtoolu_1", "name": "web_search", "input": {"query": "oslo weather"}},
    {"type": "web_search_tool_result", "tool_use_id": "srvtoolu_1", "content": SEARCH_RESULT},
    {"type": "text", "text": "It is sunny."},
]
ANTHROPIC_USAGE = {"input_tokens": 20, "cache_read_input_tokens": 1000, "cache_creation_input_tokens": 7,
                   "output_tokens": 5}


def anthropic_stream():
    message = {"id": "msg_1", "type": "message", "role": "assistant", "model": "m", "content": [],
               "stop_reason": None, "stop_sequence": None, "usage": dict(ANTHROPIC_USAGE, output_tokens=1)}
    out = [("message_start", {"type": "message_start", "message": message})]
    for index, block in enumerate(ANTHROPIC_BLOCKS):
        start = dict(block)
        if block["type"] == "server_tool_use":
            start["input"] = {}
        if block["type"] == "text":
            start["text"] = ""
        out.append(("content_block_start", {"type": "content_block_start", "index": index, "content_block": start}))
        if block["type"] == "server_tool_use":
            delta = {"type": "input_json_delta", "partial_json": json.dumps(block["input"])}
            out.append(("content_block_delta", {"type": "content_block_delta", "index": index, "delta": delta}))
        if block["type"] == "text":
            delta = {"type": "text_delta", "text": block["text"]}
            out.append(("content_block_delta", {"type": "content_block_delta", "index": index, "delta": delta}))
        out.append(("content_block_stop", {"type": "content_block_stop", "index": index}))
    out.append(("message_delta", {"type": "message_delta",
                                  "delta": {"stop_reason": "stop_sequence", "stop_sequence": "###"},
                                  "usage": {"output_tokens": 5}}))
    out.append(("message_stop", {"type": "message_stop"}))
    return out


@pytest.mark.parametrize("mode", [COLLECT, STREAM], ids=["collect", "stream"])
def test_anthropic_blocks_stop_sequence_and_cached_usage(vendor, mode):
    body = {"id": "msg_1", "type": "message", "role": "assistant", "model": "m", "content": ANTHROPIC_BLOCKS,
            "stop_reason": "stop_sequence", "stop_sequence": "###", "usage": ANTHROPIC_USAGE}
    outcome, events = scripted_call(vendor, "anthropic.messages", mode, reply_for(mode, body, anthropic_stream()))
    completion = outcome.completion
    assert part_types(outcome) == ["RedactedThinking", "ProviderToolCall", "ServerToolResult", "Text"]
    redacted, search, result, _ = completion.messages[0].parts
    assert redacted.data == "EncryptedBlob=="
    assert search.kind == t.ProviderToolCallKind.ServerExecuted and search.name == "web_search"
    assert search.input == {"query": "oslo weather"}
    assert result.tool_use_id == "srvtoolu_1" and result.content == SEARCH_RESULT
    # The encrypted blob is neither answer text nor portable content.
    assert outcome.text == "It is sunny."
    assert "EncryptedBlob" not in json.dumps(t.project_message(completion.messages[0]).content)
    assert completion.stop.kind == t.ProviderStopKind.StopSequence and completion.stop.sequence == "###"
    usage = completion.usage
    assert usage.input_total.value == 1027 and usage.input_uncached.value == 20
    assert usage.cache_read.value == 1000 and usage.cache_write.value == 7
    assert usage.output_total.value == 5 and usage.total.value == 1032
    assert usage.quality == t.UsageQuality.Consistent


# --- openai.chat --------------------------------------------------------------

def chat_chunk(delta, finish=None):
    return None, {"id": "chatcmpl-1", "object": "chat.completion.chunk", "model": "m",
                  "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def test_chat_stream_repeating_the_call_id_is_one_call(vendor):
    def piece(arguments, call_id="call_1", **first):
        call = dict({"index": 0, "id": call_id, "function": {"arguments": arguments}}, **first)
        return chat_chunk({"tool_calls": [call]})

    start = {"type": "function", "function": {"name": "get_weather", "arguments": ""}}
    one = [piece("", **start), piece('{"city":'), piece('"Oslo"}')]
    # Another id at the same index is another call, as before.
    two = one + [piece("", call_id="call_2", **start), piece('{"city":"Rome"}', call_id="call_2")]
    for chunks, expected in ((one, [("call_1", "Oslo")]), (two, [("call_1", "Oslo"), ("call_2", "Rome")])):
        events = [chat_chunk({"role": "assistant", "content": None})] + chunks + \
            [chat_chunk({}, "tool_calls"), (None, "[DONE]")]
        outcome, _ = scripted_call(vendor, "openai.chat", STREAM, {"events": events})
        parts = outcome.completion.messages[0].parts
        assert all(isinstance(p, t.ProviderToolCall) and p.name == "get_weather" for p in parts)
        assert [(p.id, p.input["city"]) for p in parts] == expected


def chat_call(index, arguments, **first):
    return chat_chunk({"tool_calls": [dict({"index": index, "function": {"arguments": arguments}}, **first)]})


def chat_start(index, call_id, name):
    return chat_call(index, "", id=call_id, type="function", function={"name": name, "arguments": ""})


@pytest.mark.parametrize("middle, expected", [
    # Two calls whose fragments alternate by index.
    ([chat_start(0, "call_1", "a"), chat_start(1, "call_2", "b"), chat_call(0, '{"x":'), chat_call(1, '{"y":'),
      chat_call(0, '1}'), chat_call(1, '2}')],
     [("call_1", {"x": 1}), ("call_2", {"y": 2})]),
    # One call whose fragments a content delta separates.
    ([chat_start(0, "call_1", "a"), chat_call(0, '{"x":'), chat_chunk({"content": "thinking aloud"}),
      chat_call(0, '1}')],
     [("call_1", {"x": 1})]),
], ids=["alternating", "text-between"])
def test_chat_stream_assembles_tool_calls_by_index(vendor, middle, expected):
    events = [chat_chunk({"role": "assistant", "content": None})] + middle + \
        [chat_chunk({}, "tool_calls"), (None, "[DONE]")]
    outcome, _ = scripted_call(vendor, "openai.chat", STREAM, {"events": events})
    assert outcome.failure is None, outcome.failure
    calls = [p for p in outcome.completion.messages[0].parts if isinstance(p, t.ProviderToolCall)]
    assert [(p.id, p.input) for p in calls] == expected
    assert outcome.completion.stop.kind == t.ProviderStopKind.ToolUse


@pytest.mark.parametrize("events", [
    [(None, "[DONE]")],
    [chat_chunk({"role": "assistant", "content": "Hel"}), chat_chunk({"content": "lo"}), (None, "[DONE]")],
], ids=["only-done", "no-finish-reason"])
def test_chat_stream_without_an_answer_fails(vendor, events):
    outcome, seen = scripted_call(vendor, "openai.chat", STREAM, {"events": events})
    assert_failed(outcome, seen, t.ProviderErrorKind.ProtocolCorrupt, "finish reason")


# --- google.interactions ------------------------------------------------------

def interaction(**fields):
    return dict({"id": "int_1", "object": "interaction", "model": "m"}, **fields)


INTERNAL_ERROR_STEP = {"type": "model_output", "content": [], "error": {"code": 13, "message": "internal error"}}


@pytest.mark.parametrize("mode", [COLLECT, STREAM], ids=["collect", "stream"])
@pytest.mark.parametrize("final, message", [
    ({"status": "failed", "steps": [INTERNAL_ERROR_STEP]}, "internal error"),
    ({"status": "failed", "steps": []}, "failed"),
    ({"status": "cancelled"}, "cancelled"),
], ids=["failed-step", "failed", "cancelled"])
def test_interactions_failed_or_cancelled_is_a_failure(vendor, mode, final, message):
    events = [("interaction.created", {"event_type": "interaction.created",
                                       "interaction": interaction(status="in_progress")}),
              ("interaction.completed", {"event_type": "interaction.completed", "interaction": interaction(**final)})]
    outcome, seen = scripted_call(vendor, "google.interactions", mode,
                                  reply_for(mode, interaction(**final), events))
    error = assert_failed(outcome, seen, t.ProviderErrorKind.RemoteFailure, message)
    assert [e.kind for e in seen].count("Fail") == 1
    if final.get("steps"):
        assert error.vendor_code == "13"


@pytest.mark.parametrize("family, body", [
    ("google.generate", {"candidates": [{"content": {"role": "model", "parts": [{"text": "ok"}]},
                                         "finishReason": "STOP"}],
                         "usageMetadata": {"promptTokenCount": 10, "candidatesTokenCount": 5,
                                           "thoughtsTokenCount": 3, "cachedContentTokenCount": 4,
                                           "totalTokenCount": 18}}),
    ("google.interactions", interaction(status="completed",
                                        steps=[{"type": "model_output", "content": [{"type": "text", "text": "ok"}]}],
                                        usage={"total_input_tokens": 10, "total_output_tokens": 5,
                                               "total_thought_tokens": 3, "total_cached_tokens": 4,
                                               "total_tokens": 18})),
])
def test_google_usage_keeps_cached_and_thought_tokens(vendor, family, body):
    outcome, _ = scripted_call(vendor, family, COLLECT, {"body": body})
    usage = outcome.completion.usage
    assert (usage.input_total.value, usage.output_total.value, usage.reasoning.value, usage.cache_read.value,
            usage.total.value) == (10, 8, 3, 4, 18)


# --- malformed values ---------------------------------------------------------

def anthropic_start_at(index):
    message = {"id": "msg_1", "type": "message", "role": "assistant", "model": "m", "content": [],
               "usage": {"input_tokens": 1, "output_tokens": 1}}
    return [("message_start", {"type": "message_start", "message": message}),
            ("content_block_start", {"type": "content_block_start", "index": index,
                                     "content_block": {"type": "text", "text": ""}})]


def interactions_start_at(index):
    return [("interaction.created", {"event_type": "interaction.created",
                                     "interaction": interaction(status="in_progress")}),
            ("step.start", {"event_type": "step.start", "index": index, "step": {"type": "model_output"}})]


@pytest.mark.parametrize("index", ["0", True, {}], ids=["string", "bool", "object"])
@pytest.mark.parametrize("family, events", [("anthropic.messages", anthropic_start_at),
                                            ("google.interactions", interactions_start_at)])
def test_a_non_integer_index_is_a_corrupt_reply(vendor, family, events, index):
    outcome, seen = scripted_call(vendor, family, STREAM, {"events": events(index)})
    assert_failed(outcome, seen, t.ProviderErrorKind.ProtocolCorrupt, "index")
    assert [e.kind for e in seen].count("Fail") == 1


def test_a_value_of_the_wrong_type_is_a_corrupt_reply(vendor):
    # A content block that is no object, then a delta for it.
    events = anthropic_start_at(0)[:1] + [
        ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": "a string"}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                 "delta": {"type": "text_delta", "text": "x"}})]
    outcome, seen = scripted_call(vendor, "anthropic.messages", STREAM, {"events": events})
    assert_failed(outcome, seen, t.ProviderErrorKind.ProtocolCorrupt)


# --- openai.responses: values told whole --------------------------------------

CALL_ADDED = ev("response.output_item.added", output_index=0, item=dict(CALL_ITEM, arguments="", status="in_progress"))
TEXT_ADDED = [
    ev("response.output_item.added", output_index=0, item=dict(MESSAGE_ITEM, content=[], status="in_progress")),
    ev("response.content_part.added", item_id="msg_1", output_index=0, content_index=0,
       part={"type": "output_text", "text": ""})]


@pytest.mark.parametrize("middle, output", [
    ([CALL_ADDED,
      ev("response.function_call_arguments.done", item_id="fc_1", output_index=0, arguments='{"city":"Oslo"}'),
      ev("response.output_item.done", output_index=0, item=CALL_ITEM)], [CALL_ITEM]),
    (TEXT_ADDED + [
        ev("response.output_text.done", item_id="msg_1", output_index=0, content_index=0, text="Checking."),
        ev("response.content_part.done", item_id="msg_1", output_index=0, content_index=0,
           part={"type": "output_text", "text": "Checking."}),
        ev("response.output_item.done", output_index=0, item=MESSAGE_ITEM)], [MESSAGE_ITEM]),
    # Items the stream never announced: the final response holds them.
    ([], [MESSAGE_ITEM, CALL_ITEM]),
    ([CALL_ADDED], [CALL_ITEM]),
], ids=["arguments-done", "text-done", "final-only", "call-added-then-final"])
def test_responses_stream_takes_values_told_only_whole(vendor, middle, output):
    events = responses_stream(*middle, response={"status": "completed", "output": output})
    outcome, seen = scripted_call(vendor, "openai.responses", STREAM, {"events": events})
    assert outcome.failure is None, outcome.failure
    parts = outcome.completion.messages[0].parts
    calls = [p.input for p in parts if isinstance(p, t.ProviderToolCall)]
    assert calls == [{"city": "Oslo"}] * sum(item["type"] == "function_call" for item in output)
    expected = "Checking." if MESSAGE_ITEM in output else ""
    assert outcome.text == expected
    deltas = [e.value for e in seen if e.kind == "PartDelta"]
    assert "".join(d.bytes for d in deltas if d.kind == t.ProviderPartKind.Text) == expected


# --- what reaches the observer ------------------------------------------------

ECHO = "echo of " + API_KEY


def echoing_stream(family, end):
    """A stream with a raw vendor event quoting the key; "answer" goes on to a text quoting it too."""
    if family == "anthropic.messages":
        head = anthropic_start_at(0)[:1] + [("vendor_note", {"type": "vendor_note", "note": ECHO})]
        tail = anthropic_start_at(0)[1:] + [
            ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                     "delta": {"type": "text_delta", "text": ECHO}}),
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"}}),
            ("message_stop", {"type": "message_stop"})]
    elif family == "openai.responses":
        message = dict(MESSAGE_ITEM, content=[{"type": "output_text", "text": ECHO, "annotations": []}])
        full = responses_stream(*TEXT_ADDED, ev("response.output_text.delta", item_id="msg_1", output_index=0,
                                                content_index=0, delta=ECHO),
                                response={"status": "completed", "output": [message]})
        head = full[:1] + [("response.vendor_note", {"type": "response.vendor_note", "note": ECHO})]
        tail = full[1:]
    else:
        head = interactions_start_at(0)[:1] + [("vendor.note", {"event_type": "vendor.note", "note": ECHO})]
        tail = interactions_start_at(0)[1:] + [
            ("step.delta", {"event_type": "step.delta", "index": 0, "delta": {"type": "text", "text": ECHO}}),
            ("step.stop", {"event_type": "step.stop", "index": 0}),
            ("interaction.completed", {"event_type": "interaction.completed",
                                       "interaction": interaction(status="completed")})]
    return head + tail if end == "answer" else head


@pytest.mark.parametrize("end", ["answer", "cut"])
@pytest.mark.parametrize("family", ["anthropic.messages", "openai.responses", "google.interactions"])
def test_raw_events_echoing_the_key_are_redacted(vendor, family, end):
    outcome, seen = scripted_call(vendor, family, STREAM, {"events": echoing_stream(family, end)})
    kept = (outcome.completion or outcome.failure.partial).raw_events
    raw = [e.value for e in seen if e.kind == "RawWire"]
    assert raw and kept
    for event in raw + list(kept):
        assert API_KEY not in json.dumps(event.payload) and "[redacted]" in json.dumps(event.payload)
    if end == "answer":
        # The model's own words are its answer, left as written.
        assert outcome.text == ECHO


# --- thinking content asked for -----------------------------------------------

CHAT_REASONING = {"id": "chatcmpl-1", "object": "chat.completion", "model": "m", "choices": [{
    "index": 0, "finish_reason": "stop",
    "message": {"role": "assistant", "content": "Answer.", "reasoning": "Let me think.",
                "reasoning_details": [{"type": "reasoning.text", "text": "Let me think.", "signature": "sig-1"},
                                      {"type": "reasoning.encrypted", "data": "opaque=="}]}}]}
CHAT_REASONING_STREAM = [
    chat_chunk({"role": "assistant", "reasoning": "Let me ",
                "reasoning_details": [{"type": "reasoning.text", "text": "Let me "}]}),
    chat_chunk({"reasoning": "think.", "reasoning_details": [{"type": "reasoning.text", "text": "think."}]}),
    chat_chunk({"reasoning_details": [{"type": "reasoning.text", "signature": "sig-1"}]}),
    chat_chunk({"reasoning_details": [{"type": "reasoning.encrypted", "data": "opaque=="}]}),
    chat_chunk({"content": "Answer."}), chat_chunk({}, "stop"), (None, "[DONE]")]

THOUGHT_STEP = {"type": "thought", "signature": "sig-1", "summary": [{"type": "text", "text": "Let me think."}]}
ANSWER_STEP = {"type": "model_output", "content": [{"type": "text", "text": "Answer."}]}


def interactions_thought_stream():
    def ev_(kind, **fields):
        return kind, dict(event_type=kind, **fields)
    return [ev_("interaction.created", interaction=interaction(status="in_progress")),
            ev_("step.start", index=0, step={"type": "thought"}),
            ev_("step.delta", index=0, delta={"type": "thought_summary",
                                              "content": {"type": "text", "text": "Let me think."}}),
            ev_("step.delta", index=0, delta={"type": "thought_signature", "signature": "sig-1"}),
            ev_("step.stop", index=0),
            ev_("step.start", index=1, step={"type": "model_output"}),
            ev_("step.delta", index=1, delta={"type": "text", "text": "Answer."}),
            ev_("step.stop", index=1),
            ev_("interaction.completed", interaction=interaction(status="completed"))]


@pytest.mark.parametrize("mode", [COLLECT, STREAM], ids=["collect", "stream"])
@pytest.mark.parametrize("family, body, events, kinds", [
    ("openai.chat", CHAT_REASONING, CHAT_REASONING_STREAM, ["Thinking", "RedactedThinking", "Text"]),
    ("google.interactions", interaction(status="completed", steps=[THOUGHT_STEP, ANSWER_STEP]),
     interactions_thought_stream(), ["Thought", "Text"]),
])
def test_thinking_content_is_kept_with_its_signature(vendor, family, body, events, kinds, mode):
    outcome, _ = scripted_call(vendor, family, mode, reply_for(mode, body, events))
    assert outcome.failure is None, outcome.failure
    assert part_types(outcome) == kinds
    thinking = outcome.completion.messages[0].parts[0]
    text = thinking.text if kinds[0] == "Thinking" else "".join(thinking.summary)
    assert (text, thinking.signature) == ("Let me think.", "sig-1")
    assert outcome.text == "Answer."
    # The answer, thinking and all, goes on as history of the next turn.
    provider = schema_provider(vendor, family)
    history = [user("hi"), outcome.completion.messages[0], user("and?")]
    assert provider.prepare(t.make_provider_request(provider, "fake-model", history)).error is None
