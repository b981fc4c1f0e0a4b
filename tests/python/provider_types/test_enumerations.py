import pytest

from tarvello_engine import _tarvello as t

ENUMS = {
    "ProviderRole": ["System", "Developer", "User", "Assistant", "Tool"],
    "ProviderToolCallKind": ["ClientExecuted", "ServerExecuted", "ApprovalRequest"],
    "InvalidToolCallReason": ["Truncated", "NotJson", "DuplicateKey", "DepthExceeded", "Empty", "Other"],
    "UsageEvidence": ["Reported", "Derived"],
    "UsageStage": ["Missing", "Partial", "Final"],
    "UsageQuality": ["Consistent", "Inconsistent"],
    "ProviderStopKind": ["EndTurn", "ToolUse", "MaxTokens", "StopSequence", "ContentFilter", "Refusal",
                         "PauseTurn", "ContextLimit", "MalformedCall", "Unknown"],
    "ProviderErrorKind": ["InvalidConfig", "InvalidRequest", "Unsupported", "Transport", "ProtocolCorrupt",
                          "Truncated", "RemoteFailure", "Cancelled", "DeadlineExceeded", "ResourceLimit",
                          "Misuse", "ReplayIneligible", "Authentication", "Permission", "NotFound",
                          "RateLimited", "QuotaExhausted", "LimitUnknown", "Overloaded"],
    "ProviderRetryClass": ["Never", "Transient", "AfterReset", "Unknown"],
    "ProviderRetrySafety": ["NotSent", "PossiblyAccepted", "RejectedBeforeOutput", "OutputObserved"],
    "ProviderImageDetail": ["Auto", "Low", "High", "Original"],
    "ProviderPartKind": ["Text", "Refusal", "ToolCall", "Thinking", "RedactedThinking", "ServerToolResult",
                         "Reasoning", "Opaque", "Thought"],
    "ProviderDeltaChannel": ["Content", "Signature"],
}


@pytest.mark.parametrize("name", list(ENUMS))
def test_members_are_numbered_in_order_and_not_exported(name):
    enum = getattr(t, name)
    assert list(enum.__members__) == ENUMS[name]
    for value, member in enumerate(ENUMS[name]):
        assert int(getattr(enum, member)) == value
        assert enum(value) == getattr(enum, member)
    # Members live only on their enumeration (some share a name with a class).
    for member in ENUMS[name]:
        assert getattr(t, member, None) is not getattr(enum, member)
        assert not isinstance(getattr(t, member, None), enum)


def test_enumerations_are_strict():
    assert (t.ProviderRole.User == 2) is False
    assert t.ProviderRole.User != 2
    assert t.ProviderRole(3) == t.ProviderRole.Assistant
    assert t.ProviderRetryClass.Unknown != t.ProviderStopKind.Unknown
    with pytest.raises(TypeError):
        t.ProviderRole.User < t.ProviderRole.Tool
    with pytest.raises(TypeError):
        t.ProviderRole.User + 1
    assert not hasattr(t, "Assistant")
    assert not hasattr(t.ProviderErrorKind, "Unknown")
    assert {t.ProviderRole.User: 1}[t.ProviderRole(2)] == 1


@pytest.mark.parametrize("name", ["ProviderUsage", "ProviderOutcome", "ProviderCompletion", "ProviderFailure",
                                  "ProviderError", "UsageCount", "NativeReplay", "NativeContext"])
def test_results_and_views_have_no_constructor(name):
    with pytest.raises(TypeError, match="No constructor defined!"):
        getattr(t, name)()


def test_value_records_take_no_extra_attributes_and_have_no_docstring():
    text = t.Text()
    with pytest.raises(AttributeError):
        text.colour = "red"
    assert t.Text.__doc__ is None
    assert t.ProviderMessage.__doc__ is None
    with pytest.raises(TypeError):
        t.ProviderImage()
    assert t.Text() != t.Text()
