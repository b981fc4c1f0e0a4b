"""The fake vendor answers in the vendors' published formats: their official
Python clients (openai, anthropic, google-genai, from .venv-peers) parse its
replies, collect and stream, for all five families."""

import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
PEERS_PYTHON = os.path.join(ROOT, ".venv-peers", "bin", "python")
CLIENTS = os.path.join(os.path.dirname(__file__), "official_clients.py")

if not os.path.exists(PEERS_PYTHON):
    if os.environ.get("CI"):
        raise RuntimeError(".venv-peers is missing: run scripts/make-peers-venv")
    pytest.skip(".venv-peers is missing (make test makes it)", allow_module_level=True)

TEXT = "Partly cloudy, 18 degrees."
STOPS = {  # the wire stop value each family reports for: text, tool call, refusal
    "openai.chat": ("stop", "tool_calls", "stop"),
    "openai.responses": ("completed", "completed", "completed"),
    "anthropic.messages": ("end_turn", "tool_use", "refusal"),
    "google.generate": ("STOP", "STOP", "SAFETY"),
    "google.interactions": ("completed", "requires_action", "failed"),
}
# Clients with a retry loop of their own read the 429 and its Retry-After.
RETRYING = ("openai.chat", "openai.responses", "anthropic.messages")


def run_clients(base_url, family, cases):
    out = subprocess.run([PEERS_PYTHON, CLIENTS, base_url, family, json.dumps(cases)],
                         capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.parametrize("family", sorted(STOPS))
def test_official_client_parses_fake_vendor(fake_vendor, family):
    cases, replies = [], []
    for mode in ("collect", "stream"):
        replies += [
            {"kind": "text", "chunks": ["Partly ", "cloudy, ", "18 degrees."], "text": TEXT,
             "usage": {"input": 21, "output": 9}},
            {"kind": "tool_call", "tool": {"id": "call_7", "name": "get_weather", "arguments": {"city": "Oslo"}}},
            {"kind": "refusal", "text": "I won't."},
            {"kind": "error", "status": 400, "message": "bad model"},
        ]
        cases += [[mode, 0]] * 4
    if family in RETRYING:
        replies += [{"kind": "error", "status": 429, "retry_after": "0"}, {"kind": "text", "text": TEXT}]
        cases += [["collect", 1]]
    fake_vendor.script(*replies)
    results = run_clients(fake_vendor.base_url, family, cases)
    text_stop, tool_stop, refusal_stop = STOPS[family]
    for i, mode in enumerate(("collect", "stream")):
        text, tool, refusal, error = results[4 * i: 4 * i + 4]
        assert "error" not in text, text
        assert (text["text"], text["stop"], text["usage"]) == (TEXT, text_stop, [21, 9]), mode
        assert (tool["tool"], tool["stop"]) == (["call_7", "get_weather", {"city": "Oslo"}], tool_stop), mode
        assert refusal["stop"] == refusal_stop, mode
        if family.startswith("openai"):
            assert refusal["refusal"] == "I won't."
        assert error["error"]["status"] == 400 and "bad model" in error["error"]["message"], error
        if mode == "stream":
            assert len(text["events"]) >= 3 and len(tool["events"]) >= 1
    if family in RETRYING:
        assert results[8]["text"] == TEXT
    got = fake_vendor.requests()
    assert len(got) == len(replies)
    assert all(r["family"] == family for r in got)
    assert [r["stream"] for r in got[:8]] == [False] * 4 + [True] * 4


@pytest.mark.parametrize("family", sorted(STOPS))
def test_numbers_beyond_64_bits_keep_the_answer_as_the_official_client_does(fake_vendor, family):
    from provider_runtime_helpers import scripted_call
    from reply_shapes import numbers_reply
    from tarvello_engine import _tarvello as t

    modes = (t.ProviderMode.Collect, t.ProviderMode.Stream)
    fake_vendor.script(*[numbers_reply(family, mode, "12") for mode in modes])
    theirs = run_clients(fake_vendor.base_url, family, [["collect", 0], ["stream", 0]])
    for mode, official in zip(modes, theirs):
        assert "error" not in official, official
        outcome, _ = scripted_call(fake_vendor, family, mode, numbers_reply(family, mode, "12"))
        assert outcome.failure is None, outcome.failure.error.safe_message
        [call] = [p for p in outcome.completion.messages[0].parts if isinstance(p, t.ProviderToolCall)]
        # The official client reads the start of a google.interactions step
        # without its text; the answer's other values are the same.
        if official["text"] is not None:
            assert outcome.text == official["text"]
        assert ([call.name, outcome.completion.usage.input_total.value, outcome.completion.usage.output_total.value]
                == [official["tool"][1]] + official["usage"])
        # Exact integers there, the nearest doubles here; the infinity no
        # JSON text holds reaches Python as null.
        args = official["tool"][2]
        assert {k: float(v) for k, v in args.items() if k != "huge"} == {
            k: v for k, v in call.input.items() if k != "huge"}
        assert args["huge"] == float("inf") and call.input["huge"] is None
