import pytest

from tarvello_engine import _tarvello as t


def test_run_config_defaults():
    cfg = t.RunConfig()
    assert cfg.thread_id == "" and cfg.input == {} and cfg.max_steps == 50
    assert cfg.stream_mode == t.StreamMode.ALL and cfg.resume_if_exists is False
    assert cfg.model_token_budget == 0 and cfg.cancel_token is None


def test_run_config_input_is_converted_each_way():
    cfg = t.RunConfig("th", {"q": [1]}, 3, t.StreamMode.TOKENS, True)
    got = cfg.input
    got["q"].append(2)
    assert cfg.input == {"q": [1]}
    cfg.input = {"new": True}
    assert cfg.input == {"new": True}
    assert t.RunConfig(input=[1, "a"]).input == [1, "a"]
    assert t.RunConfig(input=None).input is None
    assert (cfg.thread_id, cfg.max_steps, cfg.resume_if_exists) == ("th", 3, True)


def test_run_config_stream_mode_is_a_live_view():
    cfg = t.RunConfig()
    mode = cfg.stream_mode
    cfg.stream_mode = t.StreamMode.EVENTS | t.StreamMode.VALUES
    assert int(mode) == 5


def test_run_config_shared_handles():
    token = t.CancelToken()
    cfg = t.RunConfig()
    cfg.cancel_token = token
    assert cfg.cancel_token is token
    cfg.cancel_token = None
    assert cfg.cancel_token is None and not token.is_cancelled()


@pytest.mark.parametrize(
    "attr, value",
    [("max_steps", 1.5), ("max_steps", 2**31), ("model_token_budget", -1), ("stream_mode", 3), ("thread_id", 5)],
)
def test_run_config_wrong_types(attr, value):
    cfg = t.RunConfig()
    before = getattr(cfg, attr)
    with pytest.raises(TypeError):
        setattr(cfg, attr, value)
    assert getattr(cfg, attr) == before


def test_run_metadata_defaults_and_fields():
    meta = t.RunMetadata()
    assert not meta.has_deadline
    assert (meta.trace_id, meta.run_id, meta.owner_scope, meta.budget_cancel_token) == ("", "", "", None)
    token = t.CancelToken()
    meta = t.RunMetadata(1000, trace_id="tr", run_id="r", owner_scope="o", budget_cancel_token=token)
    assert meta.has_deadline and meta.budget_cancel_token is token
    assert (meta.trace_id, meta.run_id, meta.owner_scope) == ("tr", "r", "o")


@pytest.mark.parametrize(
    "timeout, error, message",
    [
        (-1, OverflowError, None),
        (2**64, OverflowError, None),
        (1.5, TypeError, None),
        ("10", TypeError, None),
        (2**63, ValueError, "^timeout_ms exceeds the remaining steady-clock range$"),
        (2**64 - 1, ValueError, "^timeout_ms exceeds the remaining steady-clock range$"),
    ],
)
def test_deadline_conversion_errors(timeout, error, message):
    with pytest.raises(error, match=message):
        t.RunMetadata(timeout)
    meta = t.RunMetadata()
    meta.set_timeout_ms(5)
    with pytest.raises(error, match=message):
        meta.set_timeout_ms(timeout)
    assert meta.has_deadline  # the earlier deadline stays


@pytest.mark.parametrize("timeout", [0, 1, True, 10**9])
def test_deadline_accepts_non_negative_ints(timeout):
    assert t.RunMetadata(timeout).has_deadline


def test_set_timeout_and_clear_deadline():
    meta = t.RunMetadata()
    meta.set_timeout_ms(1000)
    assert meta.has_deadline
    meta.clear_deadline()
    assert not meta.has_deadline
    with pytest.raises(TypeError):
        meta.set_timeout_ms(None)
    with pytest.raises(TypeError):
        meta.set_timeout_ms(value=10)
    with pytest.raises(TypeError):
        t.RunMetadata("trace")  # the first parameter is the timeout


def test_retry_policy():
    p = t.RetryPolicy()
    assert (p.max_retries, p.initial_delay_ms, p.backoff_multiplier, p.max_delay_ms, p.jitter_pct) == (
        0, 100, 2.0, 5000, 0.0)
    with pytest.raises(TypeError):
        p.max_retries = 1.5
    p.jitter_pct = 0.1
    assert p.jitter_pct != 0.1 and abs(p.jitter_pct - 0.1) < 1e-7  # stored as a 32-bit float
    p.backoff_multiplier = 3
    assert p.backoff_multiplier == 3.0


def test_cache_scope():
    assert int(t.CacheScope.Execution) == 0 and int(t.CacheScope.Reusable) == 1
    assert not hasattr(t, "Reusable")
