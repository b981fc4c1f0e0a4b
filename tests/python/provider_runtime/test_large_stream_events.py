"""Large stream events: their text reaches Python whole and exact, whether it
came escaped or as raw UTF-8, ASCII or not, short of a few MiB or above."""
import base64
import json

import pytest

from tarvello_engine import _tarvello as t

from provider_runtime_helpers import descriptor, request

BIG = 300_000  # far above what is read through a tree: the event is scanned
HUGE = 3 << 20  # written past the caches when it becomes a str

TEXTS = {
    "ascii": "x" * BIG,
    "escapes": 'a"b\\c\nd\te/' * (BIG // 10),
    "non-ascii": "é😀z" * (BIG // 3),
    "non-ascii last": "x" * BIG + "é",
    "non-ascii first": "ж" + "x" * BIG,
    "huge ascii": "y" * HUGE,
    "huge, non-ascii last": "y" * HUGE + "ж",
}


def provider(vendor):
    options = t.ProviderRuntimeOptions("sk-test", 20000)
    for name in ("max_event_bytes", "max_line_bytes", "max_total_bytes"):
        setattr(options.limits.sse, name, 16 << 20)
    return t.SchemaProvider(descriptor(vendor, "openai.chat"), options)


@pytest.mark.parametrize("raw", [False, True], ids=["escaped", "raw"])
@pytest.mark.parametrize("name", sorted(TEXTS))
def test_large_event_text_is_exact(vendor, name, raw):
    text = TEXTS[name]
    if raw:
        # The vendor's first text event is replaced by these bytes: the same
        # chunk, its text not escaped (raw UTF-8, no backslash unless the text
        # has one).
        chunk = {"id": "c1", "choices": [{"index": 0, "delta": {"content": text}, "finish_reason": None}]}
        data = json.dumps(chunk, ensure_ascii=False).encode()
        vendor.script({"chunks": ["?", "!"], "malformed": True, "raw_b64": base64.b64encode(data).decode()})
    else:
        vendor.script({"chunks": [text, "!"]})
    p = provider(vendor)
    outcome = p.invoke(request(p, mode=t.ProviderMode.Stream))
    assert outcome.failure is None, outcome.failure.error.safe_message
    assert outcome.text == text + "!"
