import threading

import pytest

from tarvello_engine import _tarvello as t

from provider_runtime_helpers import request, retry_policy, schema_provider, user

CONSUMED = "Prepared provider request has already been consumed"


class Adjusting(t.Provider):
    """Adds a message, then lets the native provider prepare the request."""

    def __init__(self, inner):
        super().__init__(inner.family())
        self.inner = inner

    def get_name(self):
        return "adjusting"

    def prepare(self, request):
        request.messages = request.messages + [user("adjusted by python")]
        return self.inner.prepare(request)


@pytest.mark.parametrize("via", ["dispatch", "invoke"])
def test_python_provider_delegates_to_native_transport(vendor, via):
    inner = schema_provider(vendor, "openai.chat")
    outer = Adjusting(inner)
    req = request(outer, "first")
    if via == "dispatch":
        # The bound method runs the adapter, as the engine does.
        handle = t.Provider.prepare(outer, req)
        assert handle.valid and handle.family == "openai.chat"
        outcome = outer.dispatch(handle)
    else:
        outcome = outer.invoke(req)
    assert outcome.completion is not None
    sent = vendor.requests()[-1]["json"]["messages"]
    assert [m["content"] for m in sent] == ["first", "adjusted by python"]
    assert len(req.messages) == 1  # the caller's request is left as it was


def test_handle_returned_by_python_prepare_is_spent(vendor):
    inner = schema_provider(vendor, "openai.chat")
    spent = []

    class Keeper(Adjusting):
        def prepare(self, request):
            handle = self.inner.prepare(request)
            spent.append(handle)
            return handle

    keeper = Keeper(inner)
    t.Provider.prepare(keeper, request(inner))
    assert spent[0].consumed and not spent[0].valid
    with pytest.raises(RuntimeError, match=CONSUMED):
        spent[0].model


def test_dispatching_a_consumed_handle(vendor):
    provider = schema_provider(vendor, "openai.chat")
    handle = provider.prepare(request(provider))
    t.Provider.request_digest(handle)
    t.Provider.conservative_token_upper_bound(handle)
    assert not handle.consumed  # the readers leave it engaged
    provider.dispatch(handle)
    assert handle.consumed and not handle.valid
    with pytest.raises(RuntimeError, match=CONSUMED):
        provider.dispatch(handle)
    with pytest.raises(RuntimeError, match=CONSUMED):
        t.Provider.request_digest(handle)
    assert len(vendor.requests()) == 1


@pytest.mark.parametrize("returned,error,message", [
    (None, TypeError, "Provider.prepare must return an authentic PreparedProviderRequest"),
    (42, RuntimeError, "Unable to cast"),
])
def test_prepare_must_return_a_handle(vendor, returned, error, message):
    class Bad(t.Provider):
        def get_name(self):
            return "bad"

        def prepare(self, request):
            return returned

    bad = Bad("openai.chat")
    with pytest.raises(error, match=message):
        t.Provider.prepare(bad, request(bad))


def test_missing_overrides():
    bare = t.Provider("openai.chat")
    assert bare.family() == "openai.chat"
    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "Provider::get_name"'):
        bare.get_name()
    with pytest.raises(RuntimeError, match="Provider.prepare must be overridden"):
        bare.prepare(request(bare))


def test_invalid_request_is_refused_before_the_wire(vendor):
    provider = schema_provider(vendor, "google.generate")
    handle = provider.prepare(request(provider, model="models/../../etc"))
    assert not handle.valid
    assert handle.error.kind == t.ProviderErrorKind.InvalidRequest
    outcome = provider.dispatch(handle)
    assert outcome.failure.error.kind == t.ProviderErrorKind.InvalidRequest
    assert vendor.requests() == []


def test_other_threads_run_during_a_slow_dispatch(vendor):
    vendor.script({"stall_ms": 1500})
    provider = schema_provider(vendor, "openai.chat")
    started, done = threading.Event(), threading.Event()
    count = [0]

    def spin():
        started.set()
        while count[0] < 100000:
            count[0] += 1
        done.set()

    worker = threading.Thread(target=spin)
    handle = provider.prepare(request(provider))
    worker.start()
    started.wait(10)
    outcome = provider.dispatch(handle)
    # The worker finished its Python loop while dispatch was waiting on the wire.
    assert done.is_set()
    worker.join(10)
    assert outcome.completion is not None


def test_429_with_retry_after_then_200(vendor):
    vendor.script({"kind": "error", "status": 429, "retry_after": "1"}, {"text": "second time lucky"})
    provider = schema_provider(vendor, "openai.chat")
    req = request(provider)
    req.retry = retry_policy()
    outcome = provider.invoke(req)
    assert outcome.text == "second time lucky"
    assert outcome.completion.attempt.attempts == 2
    assert len(vendor.requests()) == 2


def test_retry_after_is_capped_by_the_policy(vendor):
    vendor.script({"kind": "error", "status": 429, "retry_after": "86400"}, {"text": "soon enough"})
    provider = schema_provider(vendor, "openai.chat")
    req = request(provider, mode=t.ProviderMode.Stream)
    req.retry = retry_policy()
    seen = []
    req.on_event = seen.append
    outcome = provider.invoke(req)
    assert outcome.text == "soon enough" and outcome.completion.attempt.attempts == 2
    # The observer is told the first attempt was dropped before the second begins.
    kinds = [e.kind for e in seen]
    notice = kinds.index("RawWire")
    assert seen[notice].value.type == "attempt.discarded" and kinds[notice + 1] == "Begin"
    assert seen[notice].value.payload["attempt"] == 1 and seen[notice].value.payload["http_status"] == 429
    assert seen[notice].value.payload["delay_ms"] <= 50


def test_429_without_retry_policy_enabled(vendor):
    vendor.script({"kind": "error", "status": 429, "retry_after": "1"})
    provider = schema_provider(vendor, "anthropic.messages")
    req = request(provider)
    req.retry = t.ProviderRetryPolicy()  # disabled
    error = provider.invoke(req).failure.error
    assert error.kind == t.ProviderErrorKind.RateLimited
    assert error.retry_after_ms == 1000
    assert error.retry_class == t.ProviderRetryClass.Transient
    assert len(vendor.requests()) == 1


RETRY_INFO = {"error": {"code": 429, "message": "quota", "status": "RESOURCE_EXHAUSTED", "details": [
    {"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": "0.030s"}]}}


@pytest.mark.parametrize("family, reply, delay_ms", [
    # retry-after-ms comes before Retry-After (30 s, which the policy's 50 ms cap would cut).
    ("openai.chat", {"kind": "error", "status": 429, "headers": {"retry-after-ms": "20", "retry-after": "30"}}, 20),
    ("google.generate", {"kind": "error", "status": 429, "body": RETRY_INFO}, 30),
    # The vendor says retry where the status alone would not.
    ("anthropic.messages", {"kind": "error", "status": 400, "headers": {"x-should-retry": "true",
                                                                        "retry-after-ms": "5"}}, 5),
    # And says do not, where the status would.
    ("openai.responses", {"kind": "error", "status": 429, "headers": {"x-should-retry": "false"}}, None),
])
def test_the_vendors_retry_hints_are_honoured(vendor, family, reply, delay_ms):
    vendor.script(reply, {"text": "again"})
    provider = schema_provider(vendor, family)
    req = request(provider, mode=t.ProviderMode.Stream)
    req.retry = retry_policy()
    seen = []
    req.on_event = seen.append
    outcome = provider.invoke(req)
    if delay_ms is None:
        error = outcome.failure.error
        assert error.retry_class == t.ProviderRetryClass.Never and len(vendor.requests()) == 1
        return
    assert outcome.text == "again" and len(vendor.requests()) == 2
    notice = next(e.value for e in seen if e.kind == "RawWire" and e.value.type == "attempt.discarded")
    assert notice.payload["delay_ms"] == delay_ms


@pytest.mark.parametrize("mode", [t.ProviderMode.Collect, t.ProviderMode.Stream])
def test_stalled_server_with_short_deadline(vendor, mode):
    vendor.script({"stall_ms": 4000})
    provider = schema_provider(vendor, "openai.responses")
    req = request(provider, mode=mode)
    req.timeout_ms = 300
    failure = provider.invoke(req).failure
    assert failure.error.kind == t.ProviderErrorKind.DeadlineExceeded


def test_cancel_from_another_thread(vendor):
    vendor.script({"text": "slow", "event_delay_ms": 400, "repeat": 20})
    provider = schema_provider(vendor, "anthropic.messages")
    req = request(provider, mode=t.ProviderMode.Stream)
    token = t.CancelToken()
    req.cancel_token = token
    timer = threading.Timer(0.3, token.cancel)
    timer.start()
    try:
        failure = provider.invoke(req).failure
    finally:
        timer.join()
    assert failure.error.kind == t.ProviderErrorKind.Cancelled


@pytest.mark.parametrize("mode", [t.ProviderMode.Collect, t.ProviderMode.Stream])
def test_raising_observer(vendor, mode):
    provider = schema_provider(vendor, "openai.chat")
    req = request(provider, mode=mode)
    seen = []

    def observer(event):
        seen.append(event)
        if event.kind == "PartDelta":
            raise ValueError("observer gave up")

    req.on_event = observer
    with pytest.raises(t.ProviderObserverError) as info:
        provider.invoke(req)
    error = info.value
    assert isinstance(error.cause, ValueError) and str(error.cause) == "observer gave up"
    assert error.__cause__ is error.cause
    assert error.error_kind == t.ProviderErrorKind.Misuse
    assert error.outcome.failure is not None
    assert not hasattr(error, "dispatch_error")
    assert seen[-1].kind == "PartDelta"


def test_events_outlive_the_call(vendor):
    provider = schema_provider(vendor, "anthropic.messages")
    req = request(provider, mode=t.ProviderMode.Stream)
    kept = []
    req.on_event = kept.append
    provider.invoke(req)
    kinds = [e.kind for e in kept]
    assert kinds[:3] == ["Begin", "MessageBegin", "PartBegin"]
    begin = kept[1].value
    assert begin.role == t.ProviderRole.Assistant and begin.native_context is None
    assert isinstance(kept[-1].value, t.ProviderCommit)


@pytest.mark.parametrize("traced", [False, True], ids=["plain", "traced"])
@pytest.mark.parametrize("reply, terminal", [({}, "Commit"), ({"kind": "error", "in_stream": True}, "Fail")])
def test_observer_limits_keep_the_terminal_event(vendor, otel, reply, terminal, traced):
    vendor.script(reply)
    provider = schema_provider(vendor, "openai.chat")
    if traced:  # the tracing wrapper applies the limits itself
        provider = t.OpenInferenceProvider(provider, otel[0])
    req = request(provider, mode=t.ProviderMode.Stream)
    kept = []
    req.on_event = kept.append
    req.observer_limits.max_events = 1
    provider.invoke(req)
    assert [e.kind for e in kept] == ["Begin", terminal]
