import pytest

from tarvello_engine import _tarvello as t


def test_defaults():
    options = t.ChatReasoningOptions()
    assert (options.effort, options.max_tokens, options.exclude, options.enabled) == (None, None, None, None)
    assert t.MessagesCacheControl().ttl is None
    choice = t.MessagesToolChoice()
    assert (choice.mode, choice.name, choice.disable_parallel_tool_use) == (t.MessagesToolChoiceMode.Auto, "", None)
    setting = t.GeminiSafetySetting()
    assert (setting.category, setting.threshold) == (t.GeminiSafetyCategory.Harassment,
                                                     t.GeminiSafetyThreshold.BlockMediumAndAbove)
    assert t.GeminiToolChoice().mode == t.GeminiToolChoiceMode.Auto


def test_fields():
    options = t.ChatReasoningOptions()
    options.max_tokens = 0
    assert options.max_tokens == 0
    options.max_tokens = 2**64 - 1
    assert options.max_tokens == 2**64 - 1
    for bad in (-1, 2**64, 1.5):
        with pytest.raises(TypeError):
            options.max_tokens = bad
    assert options.max_tokens == 2**64 - 1
    options.effort = b"high"
    assert options.effort == "high"
    control = t.MessagesCacheControl()
    control.ttl = t.MessagesCacheTtl.OneHour
    assert control.ttl == t.MessagesCacheTtl.OneHour
    control.ttl = None
    assert control.ttl is None
    with pytest.raises(TypeError):
        control.ttl = 1
    choice = t.GeminiToolChoice()
    choice.allowed_function_names.append("lost")
    assert choice.allowed_function_names == []
    choice.allowed_function_names = ["lookup"]
    assert choice.allowed_function_names == ["lookup"]
    with pytest.raises(TypeError):
        t.MessagesToolChoice().mode = t.GeminiToolChoiceMode.Any


def test_enumerations():
    assert int(t.ResponsesInclude.CodeInterpreterCallOutputs) == 5
    assert int(t.GeminiSafetyThreshold.Off) == 4
    assert int(t.MessagesToolChoiceMode.None_) == int(t.GeminiToolChoiceMode.None_) == 2
    assert t.MessagesToolChoiceMode.None_ != t.GeminiToolChoiceMode.None_
    assert not hasattr(t, "None_") and not hasattr(t, "OneHour")
    assert (t.MessagesCacheTtl.OneHour == 1) is False
