"""One table of replies - answers, failures and broken ones, collected and
streamed - fed to every family: whatever the reply, the observer's events
tell the same story as the outcome. One terminal event (Commit for a
completion, Fail for a failure) ends them, nothing comes after it, at most one
Stop comes before it (none before a Fail), and the text the deltas carried is
the outcome's text. What a stream sends after its end is not read, even when
the server keeps the body open; a compressed reply reads as the plain one."""
import pytest

from tarvello_engine import _tarvello as t

from provider_runtime_helpers import FAMILIES, scripted_call

REPLIES = {
    "text": {"text": "Hello there, world."},
    "tool_call": {"kind": "tool_call", "tool": {"name": "get_weather", "id": "call_1", "arguments": {"x": 1}}},
    "refusal": {"kind": "refusal", "text": "No."},
    "in_stream_error": {"kind": "error", "in_stream": True, "message": "overloaded"},
    "http_error": {"kind": "error", "status": 500, "message": "down"},
    "truncated": {"truncate_after": 2},
    "malformed": {"malformed": True},
    "long": {"text": "", "chunks": ["ab", "cd"], "repeat": 200},
}


def delta_text(events, kind=t.ProviderPartKind.Text):
    return "".join(e.value.bytes for e in events if e.kind == "PartDelta" and e.value.kind == kind
                   and e.value.channel == t.ProviderDeltaChannel.Content)


def check(outcome, events):
    kinds = [e.kind for e in events]
    terminals = [i for i, kind in enumerate(kinds) if kind in ("Commit", "Fail")]
    assert terminals == [len(kinds) - 1], kinds
    assert kinds.count("Begin") <= 1, kinds
    if outcome.failure is not None:
        assert kinds[-1] == "Fail" and "Stop" not in kinds, kinds
        assert events[-1].value.error.kind == outcome.failure.error.kind
        return
    assert kinds[-1] == "Commit" and kinds.count("Stop") == 1, kinds
    assert delta_text(events) == outcome.text
    stop = next(e.value for e in events if e.kind == "Stop")
    assert stop.reason.kind == outcome.completion.stop.kind


@pytest.mark.parametrize("reply", sorted(REPLIES))
@pytest.mark.parametrize("mode", [t.ProviderMode.Collect, t.ProviderMode.Stream], ids=["collect", "stream"])
@pytest.mark.parametrize("family", FAMILIES)
def test_the_events_tell_what_the_outcome_says(vendor, family, mode, reply):
    check(*scripted_call(vendor, family, mode, REPLIES[reply]))


def chat(delta, finish=None):
    return None, {"id": "c1", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def typed(kind, key="type", **fields):
    return kind, dict({key: kind}, **fields)


INTERACTION = {"id": "i1", "status": "completed"}
RESPONSE = {"id": "r1", "status": "completed", "output": []}
# Each family's shortest answer streamed, then more of it after its end.
AFTER_THE_END = {
    "openai.chat": [chat({"role": "assistant", "content": "Hi"}), chat({}, "stop"), (None, "[DONE]"),
                    chat({"content": " again"}), chat({}, "length"), (None, "[DONE]")],
    "anthropic.messages": [
        typed("message_start", message={"id": "m1", "role": "assistant", "content": [], "usage": {}}),
        typed("content_block_start", index=0, content_block={"type": "text", "text": ""}),
        typed("content_block_delta", index=0, delta={"type": "text_delta", "text": "Hi"}),
        typed("content_block_stop", index=0),
        typed("message_delta", delta={"stop_reason": "end_turn"}), typed("message_stop"),
        typed("content_block_delta", index=0, delta={"type": "text_delta", "text": " again"}),
        typed("message_stop")],
    "openai.responses": [typed("response.created", response=RESPONSE),
                         typed("response.completed", response=RESPONSE),
                         typed("response.completed", response=RESPONSE)],
    "google.generate": [(None, {"candidates": [{"content": {"role": "model", "parts": [{"text": "Hi"}]},
                                                "finishReason": "STOP"}],
                                "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 1,
                                                  "totalTokenCount": 4}})] * 2,
    "google.interactions": [typed("interaction.created", "event_type", interaction=INTERACTION),
                            typed("interaction.completed", "event_type", interaction=INTERACTION),
                            typed("interaction.completed", "event_type", interaction=INTERACTION)],
}


@pytest.mark.parametrize("family", FAMILIES)
def test_nothing_is_read_after_the_end_of_a_stream(vendor, family):
    outcome, events = scripted_call(vendor, family, t.ProviderMode.Stream, {"events": AFTER_THE_END[family]})
    assert outcome.failure is None, outcome.failure.error.safe_message
    check(outcome, events)


@pytest.mark.parametrize("family", FAMILIES)
def test_a_finished_stream_ends_there_though_the_server_keeps_the_body_open(vendor, family):
    # Without ending the transfer at the end event the call would wait for
    # the body to close, and the deadline would fail the finished answer.
    outcome, events = scripted_call(vendor, family, t.ProviderMode.Stream,
                                    {"events": AFTER_THE_END[family], "hold_open_ms": 6000}, timeout_ms=3000)
    assert outcome.failure is None, outcome.failure.error.safe_message
    check(outcome, events)


COMPRESSED = {
    "text": ({"text": "Hello there, world."}, None),
    "tool_call": (REPLIES["tool_call"], None),
    "http_error": ({"kind": "error", "status": 400, "message": "slow down"}, t.ProviderErrorKind.InvalidRequest),
}


@pytest.mark.parametrize("reply", sorted(COMPRESSED))
@pytest.mark.parametrize("encoding", ["gzip", "deflate"])
@pytest.mark.parametrize("mode", [t.ProviderMode.Collect, t.ProviderMode.Stream], ids=["collect", "stream"])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_compressed_reply_reads_as_the_plain_one(vendor, family, mode, encoding, reply):
    spec, failure_kind = COMPRESSED[reply]
    plain, _ = scripted_call(vendor, family, mode, spec)
    outcome, events = scripted_call(vendor, family, mode, dict(spec, encoding=encoding))
    check(outcome, events)
    assert "gzip" in vendor.requests()[-1]["headers"].get("accept-encoding", "")
    if failure_kind is not None:
        assert outcome.failure.error.kind == failure_kind and "slow down" in outcome.failure.error.safe_message
        return
    assert outcome.failure is None, outcome.failure.error.safe_message
    assert outcome.text == plain.text
    assert [type(p).__name__ for p in outcome.messages[0].parts] == [type(p).__name__ for p in plain.messages[0].parts]
