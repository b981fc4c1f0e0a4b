"""Helpers of the tracing tests (fixtures are in conftest.py)."""
import json

from tarvello_engine import _tarvello as t

API_KEY = "sk-trace-5ecret-key-0123456789"


def schema_provider(vendor, family="openai.chat"):
    source = {"id": "fake-" + family, "family": family, "revision": 1, "base_url": vendor.base_url + "/v1"}
    descriptor = t.load_provider_descriptor(json.dumps(source))
    return t.SchemaProvider(descriptor, t.ProviderRuntimeOptions(API_KEY, 20000))


def user(text):
    message = t.ChatMessage()
    message.role = "user"
    message.content = text
    return t.portable_message(message)


def request(provider, text="hi", mode=t.ProviderMode.Collect, model="fake-model"):
    return t.make_provider_request(provider, model, [user(text)], mode=mode)
