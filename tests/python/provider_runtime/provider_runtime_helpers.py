"""Helpers of the provider runtime tests (fixtures are in conftest.py)."""
import json

from tarvello_engine import _tarvello as t

FAMILIES = ("openai.chat", "anthropic.messages", "openai.responses", "google.generate", "google.interactions")
API_KEY = "sk-test-5ecret-key-0123456789"


def descriptor(vendor, family, **extra):
    source = {"id": "fake-" + family, "family": family, "revision": 1, "base_url": vendor.base_url + "/v1"}
    source.update(extra)
    return t.load_provider_descriptor(json.dumps(source))


def schema_provider(vendor, family, api_key=API_KEY, **options):
    opts = t.ProviderRuntimeOptions(api_key, options.pop("default_timeout_ms", 20000))
    for name, value in options.items():
        setattr(opts, name, value)
    return t.SchemaProvider(descriptor(vendor, family), opts)


def user(text):
    message = t.ChatMessage()
    message.role = "user"
    message.content = text
    return t.portable_message(message)


def request(provider, text="hi", mode=t.ProviderMode.Collect, model="fake-model", **kwargs):
    return t.make_provider_request(provider, model, [user(text)], mode=mode, **kwargs)


def scripted_call(vendor, family, mode, reply, api_key=API_KEY, timeout_ms=None, retry=None):
    """Scripts one reply, sends one request of `mode`; the outcome and the observer's events."""
    vendor.script(reply)
    provider = schema_provider(vendor, family, api_key=api_key)
    req = request(provider, mode=mode)
    if timeout_ms is not None:
        req.timeout_ms = timeout_ms
    if retry is not None:
        req.retry = retry
    events = []
    req.on_event = events.append
    outcome = provider.invoke(req)
    return outcome, events


def retry_policy(attempts=3):
    policy = t.ProviderRetryPolicy()
    policy.enabled = True
    policy.max_attempts = attempts
    policy.base_delay_ms = 10
    policy.max_delay_ms = 50
    return policy
