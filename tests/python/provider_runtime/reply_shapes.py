"""Each family's answer as the vendor sends it, collected and streamed, with
placeholders for the values a test puts in: numbers no 64-bit integer holds,
a count, a mistyped value. Shared by the family rule tests and the
differential against the vendors' official clients."""
import json

from tarvello_engine import _tarvello as t

COLLECT = t.ProviderMode.Collect


def typed(kind, key="type", **fields):
    return kind, dict({key: kind}, **fields)


RESPONSE = {"id": "resp_1", "object": "response", "model": "m"}
INTERACTION = {"id": "int_1", "object": "interaction", "model": "m"}
TEXT_STEP = {"type": "model_output", "content": [{"type": "text", "text": "Part"}]}

# Valid JSON numbers no 64-bit integer (nor, the last, any double) holds.
BIG = '{"big": 18446744073709551616, "neg": -9223372036854775809, "long": 12345678901234567890123, "huge": 1e309}'
ARGS = "@ARGS@"    # a tool's arguments: the numbers above (as text where the family sends text)
EXTRA = "@EXTRA@"  # a member the project never reads
COUNT = "@COUNT@"  # an input token count


def raw(obj, count):
    """The JSON text of `obj` with the placeholders put in."""
    text = json.dumps(obj)
    return text.replace('"%s"' % ARGS, BIG).replace('"%s"' % EXTRA, BIG).replace('"%s"' % COUNT, count)


def answers_with_numbers(family, args_text=BIG):
    """The family's answer (text "Hi", a call of tool "f"), collected and as
    stream events, with the placeholders in it."""
    if family == "openai.chat":
        call = {"id": "call_1", "type": "function", "function": {"name": "f", "arguments": args_text}}
        usage = {"prompt_tokens": COUNT, "completion_tokens": 7}
        body = {"id": "c1", "object": "chat.completion", "model": "m", "x_extra": EXTRA, "usage": usage, "choices": [
            {"index": 0, "message": {"role": "assistant", "content": "Hi", "tool_calls": [call]},
             "finish_reason": "tool_calls"}]}
        chunk = dict(body, object="chat.completion.chunk", usage=None)
        events = [dict(chunk, choices=[{"index": 0, "delta": {"role": "assistant", "content": "Hi"}}]),
                  dict(chunk, choices=[{"index": 0, "delta": {"tool_calls": [dict(call, index=0)]}}]),
                  dict(chunk, choices=[{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]),
                  dict(chunk, choices=[], usage=usage)]
        return body, [(None, e) for e in events] + [(None, "[DONE]")]
    if family == "anthropic.messages":
        usage = {"input_tokens": COUNT, "output_tokens": 7}
        content = [{"type": "text", "text": "Hi"}, {"type": "tool_use", "id": "t1", "name": "f", "input": ARGS}]
        body = {"id": "msg_1", "type": "message", "role": "assistant", "model": "m", "content": content,
                "stop_reason": "tool_use", "usage": usage, "x_extra": EXTRA}
        events = [typed("message_start", message=dict(body, content=[], stop_reason=None)),
                  typed("content_block_start", index=0, content_block={"type": "text", "text": ""}),
                  typed("content_block_delta", index=0, delta={"type": "text_delta", "text": "Hi"}),
                  typed("content_block_stop", index=0),
                  typed("content_block_start", index=1, content_block=dict(content[1], input={}, x_extra=EXTRA)),
                  typed("content_block_delta", index=1, delta={"type": "input_json_delta", "partial_json": args_text}),
                  typed("content_block_stop", index=1),
                  typed("message_delta", delta={"stop_reason": "tool_use"}, usage={"output_tokens": 7}),
                  typed("message_stop")]
        return body, events
    if family == "openai.responses":
        output = [{"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                   "content": [{"type": "output_text", "text": "Hi", "annotations": [], "x_extra": EXTRA}]},
                  {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "f", "arguments": args_text,
                   "status": "completed"}]
        body = dict(RESPONSE, status="completed", output=output, x_extra=EXTRA,
                    usage={"input_tokens": COUNT, "output_tokens": 7})
        return body, [typed("response.created", response=dict(body, status="in_progress", output=[], usage=None)),
                      typed("response.completed", response=body)]
    if family == "google.generate":
        parts = [{"text": "Hi"}, {"functionCall": {"name": "f", "args": ARGS}}]
        body = {"candidates": [{"index": 0, "content": {"role": "model", "parts": parts}, "finishReason": "STOP"}],
                "usageMetadata": {"promptTokenCount": COUNT, "candidatesTokenCount": 7}, "x_extra": EXTRA}
        return body, [(None, body)]
    steps = [dict(TEXT_STEP, content=[{"type": "text", "text": "Hi"}]),
             {"type": "function_call", "id": "fc_1", "name": "f", "arguments": ARGS}]
    body = dict(INTERACTION, status="completed", steps=steps, x_extra=EXTRA,
                usage={"total_input_tokens": COUNT, "total_output_tokens": 7})

    def ev(kind, **fields):
        return typed(kind, "event_type", **fields)
    return body, [ev("interaction.created", interaction=dict(INTERACTION, status="in_progress")),
                  ev("step.start", index=0, step=steps[0]), ev("step.stop", index=0),
                  ev("step.start", index=1, step=dict(steps[1], arguments={}, x_extra=EXTRA)),
                  ev("step.delta", index=1, delta={"type": "arguments_delta", "arguments": args_text}),
                  ev("step.stop", index=1), ev("interaction.completed", interaction=body)]


def numbers_reply(family, mode, count):
    body, events = answers_with_numbers(family)
    if mode == COLLECT:
        return {"body_text": raw(body, count)}
    return {"events": [(name, data if isinstance(data, str) else raw(data, count)) for name, data in events]}
