import gc
import json

import pytest

import _tarvello_testing as testing
from tarvello_engine import _tarvello as t

MAX = 2**64 - 1
COUNTERS = ["input_total", "output_total", "total", "provider_reported_total", "input_uncached", "cache_read",
            "cache_write", "reasoning"]
OVERFLOW = "aggregate counter overflow"


def usage(inp=None, out=None, total=None, provider_total=None, stage="Final", quality="Consistent",
          extra=None, conflicts=(), evidence="Reported", **counters):
    doc = {"stage": stage, "quality": quality,
           "extra": {k: {"value": v, "evidence": evidence} for k, v in (extra or {}).items()},
           "conflicts": [{"counter": c, "detail": d} for c, d in conflicts]}
    named = dict(input_total=inp, output_total=out, total=total, provider_reported_total=provider_total, **counters)
    for name, value in named.items():
        doc[name] = None if value is None else {"value": value, "evidence": evidence}
    return testing.make_usage(json.dumps(doc))


def counters(u):
    return {name: getattr(u, name).value for name in COUNTERS if getattr(u, name) is not None}


def test_fresh_accumulator():
    acc = t.UsageAccumulator()
    snap = acc.snapshot()
    assert counters(snap) == {} and snap.extra == {} and snap.conflicts == []
    assert (snap.stage, snap.quality) == (t.UsageStage.Missing, t.UsageQuality.Consistent)
    auth = acc.authority_snapshot()
    assert (auth.charged, auth.reserved, auth.provider_effects, auth.has_report) == (0, 0, [], False)
    assert acc.total_tokens_wide == 0
    assert t.UsageAccumulator.__doc__.startswith(
        "Nullable provider reports, separate from conservative budget reservations.")


@pytest.mark.parametrize(
    "report, charge",
    [
        (dict(inp=10, out=5), 15),
        (dict(inp=10, out=5, total=20), 20),
        (dict(inp=10, out=5, total=20, provider_total=25), 25),
        (dict(inp=10, out=5, total=12), 0),
        (dict(inp=10, out=5, provider_total=14), 0),
        (dict(inp=10, out=5, stage="Partial"), 0),
        (dict(inp=10, out=5, quality="Inconsistent"), 0),
        (dict(out=5, total=5), 0),
        (dict(inp=10), 0),
        (dict(inp=MAX, out=1, total=MAX), 0),  # S overflows
        (dict(inp=MAX - 1, out=1), MAX),
    ],
)
def test_add_charges_only_final_consistent_agreeing_reports(report, charge):
    acc = t.UsageAccumulator()
    acc.add(usage(**report))
    auth = acc.authority_snapshot()
    assert auth.charged == charge and acc.total_tokens_wide == charge
    assert auth.has_report  # merged whether charged or not
    assert counters(auth.reports) == counters(usage(**report))


def test_observe_merges_without_charging_and_keeps_the_first_report_exactly():
    acc = t.UsageAccumulator()
    acc.observe(usage(10, 5, extra={"x": 1}, conflicts=[("total", "odd")]))
    auth = acc.authority_snapshot()
    assert auth.has_report and auth.charged == 0
    snap = acc.snapshot()
    assert counters(snap) == {"input_total": 10, "output_total": 5}
    assert snap.input_total.evidence == t.UsageEvidence.Reported and snap.extra["x"].value == 1
    assert [(c.counter, c.detail) for c in snap.conflicts] == [("total", "odd")]


def test_counters_sum_as_derived_and_absence_is_sticky():
    acc = t.UsageAccumulator()
    acc.observe(usage(10, 1, cache_read=3))
    acc.observe(usage(7, 1))
    acc.observe(usage(1, 1, cache_read=4))
    snap = acc.snapshot()
    assert counters(snap) == {"input_total": 18, "output_total": 3}
    assert snap.input_total.evidence == t.UsageEvidence.Derived


def test_counter_overflow_is_recorded_not_raised():
    acc = t.UsageAccumulator()
    acc.add(usage(MAX - 5, 1))
    acc.add(usage(10, 1, conflicts=[("total", "vendor says so")]))
    snap = acc.snapshot()
    assert snap.input_total is None and snap.output_total.value == 2
    assert snap.quality == t.UsageQuality.Inconsistent
    assert [(c.counter, c.detail) for c in snap.conflicts] == [("input_total", OVERFLOW), ("total", "vendor says so")]
    assert acc.authority_snapshot().charged == MAX  # both charged; the sum saturates


def test_extra_counters_keep_only_common_keys():
    acc = t.UsageAccumulator()
    acc.observe(usage(extra={"a": 1, "b": 2, "z": MAX}))
    acc.observe(usage(extra={"b": 3, "c": 4, "z": 1}))
    snap = acc.snapshot()
    assert {k: (v.value, v.evidence) for k, v in snap.extra.items()} == {"b": (5, t.UsageEvidence.Derived)}
    assert [(c.counter, c.detail) for c in snap.conflicts] == [("z", OVERFLOW)]
    assert snap.quality == t.UsageQuality.Inconsistent


@pytest.mark.parametrize(
    "first, second, stage",
    [("Missing", "Missing", "Missing"), ("Missing", "Final", "Partial"), ("Final", "Final", "Final"),
     ("Partial", "Final", "Partial"), ("Final", "Missing", "Partial")],
)
def test_stage_merge(first, second, stage):
    acc = t.UsageAccumulator()
    acc.observe(usage(stage=first))
    acc.observe(usage(stage=second))
    assert acc.snapshot().stage == getattr(t.UsageStage, stage)


def test_inconsistent_quality_is_sticky():
    acc = t.UsageAccumulator()
    acc.observe(usage(1, 1))
    acc.observe(usage(1, 1, quality="Inconsistent"))
    acc.observe(usage(1, 1))
    assert acc.snapshot().quality == t.UsageQuality.Inconsistent


def test_charged_and_total_saturate():
    acc = t.UsageAccumulator()
    acc.add(usage(MAX - 1, 1))
    acc.add(usage(1, 1))
    assert acc.authority_snapshot().charged == MAX and acc.total_tokens_wide == MAX
    testing.usage_reserve(acc, 7)
    auth = acc.authority_snapshot()
    assert (auth.charged, auth.reserved, acc.total_tokens_wide) == (MAX, 7, MAX)


def test_authority_snapshot_sorts_effects_and_its_report_is_a_view():
    acc = t.UsageAccumulator()
    for effect in ["b", "ab", "a", "B"]:
        testing.usage_record_effect(acc, effect)
    testing.usage_reserve(acc, 4)
    acc.add(usage(2, 3))
    auth = acc.authority_snapshot()
    assert auth.provider_effects == ["B", "a", "ab", "b"] and auth.provider_effects is not auth.provider_effects
    assert (auth.charged, auth.reserved, acc.total_tokens_wide) == (5, 4, 9)
    reports = auth.reports
    del auth
    gc.collect()
    assert counters(reports) == {"input_total": 2, "output_total": 3}
    acc.add(usage(1, 1))
    assert counters(reports) == {"input_total": 2, "output_total": 3}  # a snapshot, not the live aggregate


def test_replay_bank_is_observation_only():
    acc = t.UsageAccumulator()
    testing.usage_mark_replay_bank(acc)
    for op in (acc.add, acc.observe):
        with pytest.raises(RuntimeError, match="^Recorded replay bank is observation-only$"):
            op(usage(1, 1))
    assert not acc.authority_snapshot().has_report and acc.total_tokens_wide == 0


@pytest.mark.parametrize("bad", [None, 5, t.RunResult()])
def test_add_and_observe_take_a_usage(bad):
    acc = t.UsageAccumulator()
    for op in (acc.add, acc.observe):
        with pytest.raises(TypeError):
            op(bad)


def test_run_result_usage_is_accepted():
    acc = t.UsageAccumulator()
    acc.add(testing.make_run_result(usage=json.dumps({"input_total": {"value": 3}, "output_total": {"value": 4},
                                                      "stage": "Final"})).usage)
    assert acc.total_tokens_wide == 7


def test_provider_outcomes_snapshot_shares_the_outcomes():
    outcomes = t.ProviderOutcomes()
    assert outcomes.snapshot() == []
    a = testing.make_outcome(json.dumps({"completion": {}}))
    b = testing.make_outcome(json.dumps({"failure": {"error": {"kind": "RateLimited"}}}))
    testing.outcomes_append(outcomes, a)
    testing.outcomes_append(outcomes, b)
    snap = outcomes.snapshot()
    assert [testing.outcome_address(o) for o in snap] == [testing.outcome_address(a), testing.outcome_address(b)]
    assert snap[0] is not a and outcomes.snapshot()[0] is not snap[0]


def test_provider_loop_history_snapshot():
    history = t.ProviderLoopHistory()
    assert history.snapshot() == {}
    msg = testing.make_message(json.dumps({"role": "User", "parts": [{"type": "text", "value": "q"}]}))
    testing.loop_history_put(history, b"zeta", [], 1, False)
    testing.loop_history_put(history, b"alpha", [msg], 3, True)
    snap = history.snapshot()
    assert list(snap) == ["alpha", "zeta"]
    entry = snap["alpha"]
    assert isinstance(entry, t.ProviderLoopEntry) and (entry.turns, entry.client_calls_ready) == (3, True)
    assert [testing.message_to_text(m) for m in entry.messages] == [testing.message_to_text(msg)]
    assert entry.messages is not entry.messages and snap["zeta"].messages == []
    with pytest.raises(AttributeError):
        entry.turns = 4


def test_loop_key_that_is_not_utf8_raises_and_keeps_the_history():
    history = t.ProviderLoopHistory()
    testing.loop_history_put(history, b"\xff", [], 1, False)
    for _ in range(2):
        with pytest.raises(UnicodeDecodeError):
            history.snapshot()


@pytest.mark.parametrize("cls", [t.ProviderBudgetAuthority, t.ProviderLoopEntry])
def test_snapshot_records_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_registration_order():
    names = [n for n in vars(t) if n in {"RunMetadata", "ProviderBudgetAuthority", "UsageAccumulator",
                                          "ProviderOutcomes", "ProviderLoopEntry", "ProviderLoopHistory",
                                          "RunConfig"}]
    assert names == ["RunMetadata", "ProviderBudgetAuthority", "UsageAccumulator", "ProviderOutcomes",
                     "ProviderLoopEntry", "ProviderLoopHistory", "RunConfig"]
