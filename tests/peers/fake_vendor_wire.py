"""The five vendors' wire formats of the fake vendor (fake_vendor.py): for each
family, the 200 body of a collected reply and the events of a streamed one,
built from a scripted Reply. RENDER maps a family to its (collect, stream)
pair; the server in fake_vendor.py sends what they return."""
import json
import time


def split_text(text, n=3):
    """The text cut in about n pieces (stream deltas)."""
    if not text:
        return [""]
    size = max(1, -(-len(text) // n))
    return [text[i:i + size] for i in range(0, len(text), size)]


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
        for piece in split_text(r.arg_text()):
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
        for piece in split_text(r.reasoning["summary"]):
            yield "content_block_delta", {"type": "content_block_delta", "index": 0,
                                          "delta": {"type": "thinking_delta", "thinking": piece}}
        yield "content_block_delta", {"type": "content_block_delta", "index": 0,
                                      "delta": {"type": "signature_delta", "signature": r.reasoning["signature"]}}
        yield "content_block_stop", {"type": "content_block_stop", "index": 0}
        i = 1
    if r.kind == "tool_call":
        block = {"type": "tool_use", "id": r.tool_id, "name": r.tool_name, "input": {}}
        yield "content_block_start", {"type": "content_block_start", "index": i, "content_block": block}
        for piece in split_text(r.arg_text()):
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
        for piece in split_text(r.arg_text()):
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
        for piece in split_text(r.arg_text()):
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
