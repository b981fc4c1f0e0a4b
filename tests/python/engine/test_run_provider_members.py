import gc
import json

import pytest

import _tarvello_testing as testing
from tarvello_engine import _tarvello as t


def message(text, role="User"):
    return testing.make_message(json.dumps({"role": role, "parts": [{"type": "text", "value": text}]}))


def texts(messages):
    return [testing.message_to_text(m) for m in messages]


def test_run_config_provider_defaults():
    cfg = t.RunConfig()
    assert cfg.provider_messages is None and cfg.usage is None
    assert cfg.provider_outcomes is None and cfg.provider_loop_history is None


def test_run_config_provider_messages_are_copied_each_way():
    cfg = t.RunConfig()
    cfg.provider_messages = []
    assert cfg.provider_messages == []  # present and empty, not None
    given = [message("a"), message("b", "Assistant")]
    cfg.provider_messages = given
    given[0].id = "changed-after"
    first = cfg.provider_messages
    assert texts(first) == texts([message("a"), message("b", "Assistant")])
    first[0].id = "changed-read"
    assert cfg.provider_messages[0].id == ""
    cfg.provider_messages = None  # the earlier read stays valid: it holds copies
    assert cfg.provider_messages is None and first[1].parts[0].value == "b"


@pytest.mark.parametrize("bad", ["text", [message("a"), "x"], [t.ChatMessage()], 5])
def test_run_config_provider_messages_refuse_other_values(bad):
    cfg = t.RunConfig()
    cfg.provider_messages = [message("keep")]
    with pytest.raises(TypeError):
        cfg.provider_messages = bad
    assert texts(cfg.provider_messages) == texts([message("keep")])


@pytest.mark.parametrize(
    "attr, make", [("usage", t.UsageAccumulator), ("provider_outcomes", t.ProviderOutcomes),
                   ("provider_loop_history", t.ProviderLoopHistory)],
)
def test_run_config_collectors_are_shared_handles(attr, make):
    cfg = t.RunConfig()
    collector = make()
    setattr(cfg, attr, collector)
    assert getattr(cfg, attr) is collector
    setattr(cfg, attr, None)
    assert getattr(cfg, attr) is None
    with pytest.raises(TypeError):
        setattr(cfg, attr, t.CancelToken())


def test_run_config_usage_docstring():
    assert t.RunConfig.usage.__doc__.startswith("Optional UsageAccumulator (issue #88).")
    assert t.RunConfig.provider_messages.__doc__.startswith("Detached full typed history snapshot")


def test_run_result_provider_defaults():
    r = t.RunResult()
    assert r.native_messages == [] and r.provider_outcomes == []
    u = r.usage
    assert isinstance(u, t.ProviderUsage) and u.input_total is None and u.extra == {}
    assert (u.stage, u.quality, u.conflicts) == (t.UsageStage.Missing, t.UsageQuality.Consistent, [])


def test_run_result_provider_members():
    outcome = testing.make_outcome(json.dumps({"completion": {}}))
    r = testing.make_run_result(
        usage=json.dumps({"input_total": {"value": 4}, "stage": "Final"}),
        native_messages=[message("n1"), message("n2", "Assistant")], provider_outcomes=[outcome])
    first = r.native_messages
    assert texts(first) == texts([message("n1"), message("n2", "Assistant")]) and first is not r.native_messages
    first[0].id = "changed"
    assert r.native_messages[0].id == ""
    outcomes = r.provider_outcomes
    assert [testing.outcome_address(o) for o in outcomes] == [testing.outcome_address(outcome)]
    assert outcomes[0] is not r.provider_outcomes[0]
    usage = r.usage
    del r
    gc.collect()
    assert (usage.input_total.value, usage.stage) == (4, t.UsageStage.Final)  # the view keeps its result alive
    with pytest.raises(AttributeError):
        testing.make_run_result().usage = usage
    assert t.RunResult.usage.__doc__.startswith("Actual nullable cumulative provider reports")


def test_run_config_provider_observer():
    cfg = t.RunConfig()
    assert cfg.on_provider_event is None

    def observer(event):
        pass

    cfg.on_provider_event = observer
    assert cfg.on_provider_event is observer
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'function'$"):
        cfg.on_provider_event = 5
    assert cfg.on_provider_event is observer  # a refused value keeps the old observer
    cfg.on_provider_event = None
    assert cfg.on_provider_event is None


def test_run_config_native_history_archive(tmp_path):
    cfg = t.RunConfig()
    assert cfg.native_history_archive is None
    with pytest.raises(TypeError):
        cfg.native_history_archive = t.UsageAccumulator()
    archive = testing.provision_archive(str(tmp_path / "a"), str(tmp_path / "a.key"), "tenant", "openai.chat",
                                        "demo", 1, t.NativeArchiveLimits())
    cfg.native_history_archive = archive
    assert cfg.native_history_archive is archive
    got, _ = testing.call_with_node_input(lambda inp: inp.ctx.native_history_archive, config=cfg)
    assert got is archive
    cfg.native_history_archive = None
    assert cfg.native_history_archive is None
