"""One table of replies - answers, failures and broken ones, collected and
streamed - fed to every family: whatever the reply, the observer's events
tell the same story as the outcome. One terminal event (Commit for a
completion, Fail for a failure) ends them, nothing comes after it, at most one
Stop comes before it, and the text the deltas carried is the outcome's text."""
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


@pytest.mark.parametrize("reply", sorted(REPLIES))
@pytest.mark.parametrize("mode", [t.ProviderMode.Collect, t.ProviderMode.Stream], ids=["collect", "stream"])
@pytest.mark.parametrize("family", FAMILIES)
def test_the_events_tell_what_the_outcome_says(vendor, family, mode, reply):
    outcome, events = scripted_call(vendor, family, mode, REPLIES[reply])
    kinds = [e.kind for e in events]
    terminals = [i for i, kind in enumerate(kinds) if kind in ("Commit", "Fail")]
    assert terminals == [len(kinds) - 1], kinds
    assert kinds.count("Stop") <= 1 and kinds.count("Begin") <= 1, kinds
    if outcome.failure is not None:
        assert kinds[-1] == "Fail"
        assert events[-1].value.error.kind == outcome.failure.error.kind
        return
    assert kinds[-1] == "Commit" and kinds.count("Stop") == 1
    assert delta_text(events) == outcome.text
    stop = next(e.value for e in events if e.kind == "Stop")
    assert stop.reason.kind == outcome.completion.stop.kind
