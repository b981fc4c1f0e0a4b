import pytest

from tarvello_engine import _tarvello as t


def test_controls_defaults_and_copies():
    c = t.ProviderControls()
    assert c.max_output_tokens is None and c.models == [] and c.system == "" and c.account_scope == ""
    c.provider = t.OpenRouterRouting()
    c.provider.zdr = True  # a copy: the stored routing is unchanged
    assert c.provider.zdr is None
    routing = c.provider
    routing.zdr = True
    c.provider = routing
    assert c.provider.zdr is True
    c.models.append("x")
    assert c.models == []
    with pytest.raises(TypeError):
        c.max_output_tokens = -1
    c.responses_include = []
    assert c.responses_include == []
    c.responses_include = None
    assert c.responses_include is None


def test_response_format_schema():
    f = t.ProviderResponseFormat()
    assert f.kind == t.ProviderResponseFormat.Kind.JsonObject and int(t.ProviderResponseFormat.Kind.JsonSchema) == 1
    f.schema = {"type": "object"}
    first, second = f.schema, f.schema
    assert first == {"type": "object"} and first is not second
    deep = []
    for _ in range(99):
        deep = [deep]
    for bad in ("x" * 2_000_000, deep):
        with pytest.raises(ValueError, match="^Invalid response schema JSON$"):
            f.schema = bad
    assert f.schema == {"type": "object"}


def test_request_settings():
    provider = t.Provider("openai.chat")
    req = t.make_provider_request(provider, "m", [])
    assert req.mode == t.ProviderMode.Collect and req.timeout_ms is None and req.retry is None
    req.timeout_ms = 0
    assert req.timeout_ms == 0
    req.timeout_ms = 60000
    assert 0 <= req.timeout_ms <= 60000
    for bad in (-1, 2**63 - 1):
        with pytest.raises(ValueError, match="^timeout_ms must be a representable nonnegative duration$"):
            req.timeout_ms = bad
    with pytest.raises(TypeError):
        req.timeout_ms = 1.5
    req.observer_limits.max_events = 5
    assert req.observer_limits.max_events == 5
    req.retry = t.ProviderRetryPolicy()
    req.retry.max_attempts = 9
    assert req.retry.max_attempts == 3

    def f(event):
        pass

    req.on_event = f
    assert req.on_event is f
    req.on_event = None
    assert req.on_event is None
    with pytest.raises(TypeError, match="Object of type 'int' is not an instance of 'function'"):
        req.on_event = 3
    with pytest.raises(TypeError):
        t.ProviderRequest()
    with pytest.raises(TypeError):
        t.make_provider_request(None, "m", [])


def test_retry_policy():
    p = t.ProviderRetryPolicy()
    assert (p.enabled, p.allow_duplicate_billing_risk, p.max_attempts, p.base_delay_ms, p.max_delay_ms) == \
        (False, False, 3, 100, 5000)
    with pytest.raises(TypeError):
        p.max_attempts = 2**32
    p.max_attempts = 2**32 - 1
    p.base_delay_ms = -1
    assert p.base_delay_ms == -1


def test_runtime_options():
    o = t.ProviderRuntimeOptions()
    assert (o.api_key, o.default_timeout_ms, o.ca_file, o.workers) == ("", 30000, "", 2)
    o = t.ProviderRuntimeOptions("k", 5000)
    assert o.default_timeout_ms == 5000 and o.workers == 2
    with pytest.raises(TypeError):
        o.workers = -1
    o.limits.sse.max_line_bytes = 7  # a view into the options
    assert o.limits.sse.max_line_bytes == 7
    transport = t.ProviderTransportOptions()
    o.transport = transport
    transport.io_threads = 9  # a copy went in
    assert o.transport.io_threads == 2
    with pytest.raises(TypeError):
        transport.io_threads = 2**32
    assert t.ProviderRuntimeLimits().semantic.max_json_depth == 64
    assert t.ProviderRuntimeLimits().sse.max_total_bytes == 16777216
    assert transport.resolve is None
    transport.resolve = lambda host: ["127.0.0.1"]
    assert transport.resolve("any") == ["127.0.0.1"]
    o.policy = t.builtin_provider_runtime_policy()
    with pytest.raises(TypeError):
        o.policy = None


def test_resolver_failure_is_carried(vendor):
    import json

    def resolver(host):
        raise LookupError("no such host here")

    options = t.ProviderRuntimeOptions("key")
    options.transport.resolve = resolver
    source = {"id": "r", "family": "openai.chat", "revision": 1,
              "base_url": "http://fake-vendor.test:%d/v1" % vendor.port}
    provider = t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)), options)
    cm = t.ChatMessage()
    cm.role, cm.content = "user", "hi"
    with pytest.raises(t.ProviderOutcomeError) as info:
        provider.invoke(t.make_provider_request(provider, "m", [t.portable_message(cm)]))
    assert isinstance(info.value.cause, LookupError)
    assert info.value.outcome.failure.error.kind == t.ProviderErrorKind.Transport


def test_schema_provider_defaults():
    d = t.SchemaProviderDefaults()
    assert d.provider is None and d.responses_store is None
    d.provider = t.OpenRouterRouting()
    d.provider.zdr = True
    assert d.provider.zdr is None
