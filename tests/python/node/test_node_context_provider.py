import gc

import pytest

from tarvello_engine import _tarvello as t


class Custom(t.Provider):
    def __init__(self):
        super().__init__("openai.chat")
        self.marker = "kept"


@pytest.mark.parametrize("make", [lambda: t.Provider("openai.chat"), Custom], ids=["native", "subclass"])
def test_provider_reads_back_the_same_object(make):
    provider = make()
    ctx = t.NodeContext(provider)
    assert ctx.provider is provider
    ctx.provider = None
    assert ctx.provider is None
    ctx.provider = provider
    assert ctx.provider is provider


def test_context_keeps_its_python_provider_alive():
    ctx = t.NodeContext(provider=Custom(), model="m")
    gc.collect()
    got = ctx.provider
    assert type(got) is Custom and got.marker == "kept" and ctx.model == "m"


def test_default_context_has_no_provider():
    assert t.NodeContext().provider is None


@pytest.mark.parametrize("bad", [5, object()])
def test_provider_must_hold_a_native_provider(bad):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        t.NodeContext(provider=bad)
    ctx = t.NodeContext(provider=t.Provider("openai.chat"))
    before = ctx.provider
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        ctx.provider = bad
    assert ctx.provider is before
