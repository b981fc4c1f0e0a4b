import pytest

from tarvello_engine import _tarvello as t


def invoke(testing, kind):
    provider = testing.throwing_provider(kind)
    cm = t.ChatMessage()
    cm.role, cm.content = "user", "hi"
    return provider.invoke(t.make_provider_request(provider, "m", [t.portable_message(cm)]))


def test_hierarchy():
    assert issubclass(t.ProviderObserverError, t.ProviderOutcomeError)
    assert issubclass(t.ProviderBudgetSettlementError, t.ProviderOutcomeError)
    assert issubclass(t.ProviderOutcomeError, RuntimeError)
    assert t.ProviderOutcomeError.__module__ == "tarvello_engine._tarvello"
    assert t.ProviderOutcomeError.__name__ == "ProviderOutcomeError"


def test_budget_settlement_error(testing):
    with pytest.raises(t.ProviderBudgetSettlementError) as info:
        invoke(testing, "budget")
    e = info.value
    assert type(e) is t.ProviderBudgetSettlementError and str(e) == "settlement failed"
    assert e.outcome.failure.error.kind == t.ProviderErrorKind.QuotaExhausted
    assert isinstance(e.cause, ValueError) and str(e.cause) == "cause text"
    assert e.cause is e.__cause__
    assert isinstance(e.dispatch_error, ValueError) and str(e.dispatch_error) == "dispatch text"
    assert not hasattr(e, "error_kind")


def test_observer_error_without_cause(testing):
    with pytest.raises(t.ProviderObserverError) as info:
        invoke(testing, "observer")
    assert info.value.error_kind == t.ProviderErrorKind.Misuse
    assert info.value.cause is None and info.value.__cause__ is None


def test_bare_and_nested(testing):
    with pytest.raises(t.ProviderOutcomeError) as info:
        invoke(testing, "bare")
    assert info.value.outcome is None and info.value.cause is None
    with pytest.raises(t.ProviderOutcomeError) as info:
        invoke(testing, "nested")
    inner = info.value.cause
    assert type(inner) is t.ProviderOutcomeError and str(inner) == "inner"
    assert inner.outcome.failure is not None


def test_rebinding_the_module_attribute_changes_nothing(testing, monkeypatch):
    original = t.ProviderOutcomeError
    monkeypatch.setattr(t, "ProviderOutcomeError", KeyError)
    with pytest.raises(original):
        invoke(testing, "bare")


def test_tool_has_no_constructor():
    with pytest.raises(TypeError):
        t.Tool()
    assert t.Tool.__doc__ == "Native callable tool; Python tools use the package Tool wrapper."
