import gc
import json

import pytest

from tarvello_engine import _tarvello as t


def text_message(*texts, role="Assistant"):
    return {"role": role, "parts": [{"type": "text", "value": x} for x in texts]}


USAGE = {
    "input_total": {"value": 10, "evidence": "Reported"},
    "output_total": {"value": 2**64 - 1, "evidence": "Derived"},
    "extra": {"b_key": {"value": 2}, "A_key": {"value": 1}, "a_key": {"value": 3}},
    "stage": "Final", "quality": "Inconsistent",
    "conflicts": [{"counter": "total", "detail": "sum differs"}],
}

COMPLETION = {
    "completion": {
        "messages": [
            {"role": "Assistant", "parts": [{"type": "text", "value": "Hel"}, {"type": "refusal", "text": "x"},
                                            {"type": "text", "value": "lo"}]},
            text_message(", world"),
        ],
        "stop": {"kind": "EndTurn", "raw": "stop", "sequence": None, "details": {"why": ["done"]}},
        "usage": USAGE,
        "wire_envelope": {"id": "resp-1"},
        "attempt": {"request_may_have_left": True, "request_body_bytes": -5, "attempts": 2,
                    "transport_internal_resends": 1},
        "raw_events": [{"type": "response.created", "payload": {"n": 1}}, {"type": "done"}],
    }
}

FAILURE = {
    "failure": {
        "error": {"kind": "RateLimited", "safe_message": "slow down", "retry_class": "Transient",
                  "retry_safety": "RejectedBeforeOutput", "http_status": 429, "vendor_code": "rate_limit",
                  "retry_after_ms": -1500, "attempt": {"attempts": 3}},
        "partial": {"messages": [text_message("par", "tial")], "usage": {"total": {"value": 7}},
                    "stop": {"kind": "MaxTokens"}},
    }
}


def test_completion_outcome(make_outcome):
    outcome = make_outcome(COMPLETION)
    assert outcome.failure is None
    completion = outcome.completion
    assert isinstance(completion, t.ProviderCompletion)
    assert outcome.text == "Hello, world"
    assert [len(m.parts) for m in outcome.messages] == [3, 1]
    assert [m.role for m in completion.messages] == [t.ProviderRole.Assistant] * 2
    assert (completion.stop.kind, completion.stop.raw, completion.stop.sequence) == (
        t.ProviderStopKind.EndTurn, "stop", None)
    assert completion.stop.details == {"why": ["done"]}
    assert completion.wire_envelope == {"id": "resp-1"}
    assert [(e.type, e.payload) for e in completion.raw_events] == [("response.created", {"n": 1}), ("done", None)]
    attempt = completion.attempt
    assert (attempt.request_may_have_left, attempt.request_body_bytes, attempt.response_head_seen,
            attempt.transport_internal_resends, attempt.attempts, attempt.prior_usage_unknown) == (
        True, -5, False, 1, 2, False)


def test_usage(make_outcome):
    usage = make_outcome(COMPLETION).usage
    assert isinstance(usage, t.ProviderUsage)
    assert (usage.input_total.value, usage.input_total.evidence) == (10, t.UsageEvidence.Reported)
    assert (usage.output_total.value, usage.output_total.evidence) == (2**64 - 1, t.UsageEvidence.Derived)
    assert usage.total is None and usage.reasoning is None and usage.cache_read is None
    assert list(usage.extra) == ["A_key", "a_key", "b_key"]
    assert usage.extra["a_key"].value == 3 and usage.extra is not usage.extra
    assert (usage.stage, usage.quality) == (t.UsageStage.Final, t.UsageQuality.Inconsistent)
    assert [(c.counter, c.detail) for c in usage.conflicts] == [("total", "sum differs")]
    with pytest.raises(AttributeError):
        usage.stage = t.UsageStage.Missing


def test_empty_usage(make_outcome):
    usage = make_outcome({"completion": {}}).usage
    assert [getattr(usage, name) for name in ("input_total", "output_total", "total", "provider_reported_total",
                                              "input_uncached", "cache_read", "cache_write", "reasoning")] == [None] * 8
    assert (usage.extra, usage.conflicts, usage.stage) == ({}, [], t.UsageStage.Missing)


def test_failure_outcome(make_outcome):
    outcome = make_outcome(FAILURE)
    assert outcome.completion is None
    failure = outcome.failure
    error = failure.error
    assert (error.kind, error.safe_message, error.retry_class, error.retry_safety, error.http_status,
            error.vendor_code, error.retry_after_ms, error.attempt.attempts) == (
        t.ProviderErrorKind.RateLimited, "slow down", t.ProviderRetryClass.Transient,
        t.ProviderRetrySafety.RejectedBeforeOutput, 429, "rate_limit", -1500, 3)
    assert outcome.text == "partial"
    assert [p.value for p in outcome.messages[0].parts] == ["par", "tial"]
    assert outcome.usage.total.value == 7
    assert failure.partial.stop.kind == t.ProviderStopKind.MaxTokens
    assert failure.partial.wire_envelope is None and failure.partial.raw_events == []
    bare = make_outcome({"failure": {}})
    assert bare.failure.error.retry_after_ms is None and bare.failure.partial.stop is None
    assert (bare.messages, bare.text) == ([], "")


def test_text_ignores_every_other_part(make_outcome):
    parts = [{"type": "refusal", "text": "r"}, {"type": "tool_call", "input": {}}, {"type": "thinking", "text": "t"}]
    assert make_outcome({"completion": {"messages": [{"parts": parts}]}}).text == ""


def test_text_joins_bytes_then_decodes_strictly(testing):
    # Two halves of one character in two parts join into valid UTF-8.
    halves = t.ProviderMessage(parts=[t.Text(b"caf\xc3"), t.Text(b"\xa9")])
    assert testing.make_completion_outcome([halves]).text == "café"
    broken = testing.make_completion_outcome([t.ProviderMessage(parts=[t.Text(b"\xff")])])
    with pytest.raises(UnicodeDecodeError):
        broken.text
    assert len(broken.messages) == 1


def test_reads_are_copies(make_outcome):
    outcome = make_outcome(COMPLETION)
    messages = outcome.messages
    messages[0].parts = messages[0].parts + [t.Text("!")]
    messages.append(t.ProviderMessage())
    assert len(outcome.messages) == 2 and outcome.text == "Hello, world"
    assert outcome.completion is not outcome.completion
    completion = outcome.completion
    first = completion.messages
    first[0].role = t.ProviderRole.User
    assert completion.messages[0].role == t.ProviderRole.Assistant
    assert completion.stop.details is not completion.stop.details
    with pytest.raises(AttributeError):
        outcome.text = "x"


def test_views_keep_their_owner_alive(make_outcome):
    outcome = make_outcome(COMPLETION)
    completion = outcome.completion
    usage = completion.usage
    stop = completion.stop
    count = usage.input_total
    error = make_outcome(FAILURE).failure.error
    attempt = error.attempt
    del outcome, completion, usage, error
    gc.collect()
    assert count.value == 10 and stop.raw == "stop" and attempt.attempts == 3


def test_outcomes_share_one_value(testing):
    first, second = testing.make_outcome_twice(json.dumps(COMPLETION))
    assert first is not second
    assert testing.outcome_address(first) == testing.outcome_address(second)
    # Two Python objects plus the argument being passed in.
    assert testing.outcome_use_count(first) == 3
    del second
    assert testing.outcome_use_count(first) == 2


def test_sequence_conversion_keeps_empty_positions(testing):
    outcomes = testing.make_outcomes([json.dumps(COMPLETION), None, json.dumps(FAILURE)])
    assert [type(o) for o in outcomes] == [t.ProviderOutcome, type(None), t.ProviderOutcome]
    assert outcomes[2].failure.error.http_status == 429


def test_outcome_parameters_accept_only_outcomes_or_none(testing, make_outcome):
    outcome = make_outcome(FAILURE)
    assert json.loads(testing.outcome_to_text(outcome))["failure"]["error"]["http_status"] == 429
    with pytest.raises(ValueError):
        testing.outcome_to_text(None)
    for bad in ("outcome", 1, outcome.failure):
        with pytest.raises(TypeError):
            testing.outcome_to_text(bad)


def test_codec_round_trip(testing, make_outcome):
    for value in (COMPLETION, FAILURE):
        text = testing.outcome_to_text(make_outcome(value))
        again = testing.outcome_to_text(testing.make_outcome(text))
        assert json.loads(text) == json.loads(again)
