"""The runtime interposition controller: invoked directly and installed on a graph engine."""
import gc
import weakref

import pytest

import tarvello_engine as te
from tarvello_engine import _tarvello as t

from runtime_scene import OWNER, Feed, provider, recording_hooks, request

P = t.HookPhase
LLM_GRAPH = {
    "name": "one_turn",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"model": {"type": "llm_call", "config": {"stream": False}}},
    "edges": [{"from": te.START_NODE, "to": "model"}, {"from": "model", "to": te.END_NODE}],
}


@pytest.fixture
def parts(tmp_path, vendor):
    feed = Feed(tmp_path / "context.db", t.RuntimeGuaranteeProfile.Recorded)
    return feed, provider(vendor), t.SQLiteProviderDispatchReceiptStore(str(tmp_path / "dispatch.db"))


def test_invoke_assembles_journals_and_passes_the_provider_hooks(parts, vendor):
    feed, p, dispatch = parts
    controller = t.RuntimeInterpositionController(p, feed.store, dispatch, "fake-chat@1")
    with pytest.raises(RuntimeError, match="not active"):
        controller.invoke(request(p))
    assert not vendor.requests()
    controller.activate(OWNER, feed.epoch)
    assert controller.active is True
    calls = []
    controller.set_hook_runtime(recording_hooks([P.BeforeProviderRequest, P.AfterProviderResponse], calls))
    vendor.script({"text": "Tides follow the moon."}, {"text": "again"})
    own = request(p)
    for _ in range(2):  # direct calls carry no identity: each gets a dispatch id of its own
        assert controller.invoke(request=own).text == ("Tides follow the moon." if not calls[2:] else "again")
    assert len(own.messages) == 1
    assert [c[:2] for c in calls] == [("BeforeProviderRequest", "before_provider_request"),
                                      ("AfterProviderResponse", "after_provider_response")] * 2
    after = calls[1][2]
    assert after["outcome"] == "completion" and after["context_epoch_id"] == feed.epoch.id
    receipt = t.ContextAssemblyReceipt.parse(after["assembly_receipt"], feed.epoch, feed.artifacts)
    assert receipt.id == after["assembly_receipt_id"]
    assert dispatch.outcome(OWNER, after["dispatch_id"]).state == t.ProviderDispatchState.Succeeded
    assert calls[0][2]["dispatch_id"] != calls[2][2]["dispatch_id"]
    controller.clear()
    assert controller.active is False


def test_argument_errors(parts):
    feed, p, dispatch = parts
    controller = t.RuntimeInterpositionController(p, feed.store, dispatch, "x", 0, [])
    for bad in [lambda: controller.activate(OWNER, epoch=feed.epoch),
                lambda: t.RuntimeInterpositionController(p, feed.store, dispatch, "x", -1),
                lambda: t.RuntimeInterpositionController(p, feed.store, t.InMemoryContextStore(), "x"),
                lambda: t.RuntimeInterpositionController(p, None, dispatch, "x"),
                lambda: t.RuntimeInterpositionController(None, feed.store, dispatch, "x")]:
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(AttributeError):
        controller.active = True
    with pytest.raises(RuntimeError):
        controller.activate(OWNER, None)


def test_installed_on_an_engine_every_llm_call_goes_through_it(parts, vendor):
    feed, p, dispatch = parts
    controller = t.RuntimeInterpositionController(p, feed.store, dispatch, "fake-chat@1")
    controller.activate(OWNER, feed.epoch)
    calls = []
    a = recording_hooks([P.BeforeProviderRequest], calls)
    b = recording_hooks([P.AfterProviderResponse], calls)
    controller.set_hook_runtime(a)
    controller.set_hook_runtime(b)
    held = [weakref.ref(x) for x in (a, b, controller)]
    # The node context has no provider of its own: the controller's answers.
    engine = t.GraphEngine.compile(LLM_GRAPH, t.NodeContext(model="fake-model"))
    engine.set_runtime_interposition(controller)
    del a, b, controller
    gc.collect()
    assert all(r() is not None for r in held)
    vendor.script({"text": "first"}, {"text": "second"})
    config = t.RunConfig("thread-1", input={"messages": [{"role": "user", "content": "and now?"}]})
    result = engine.run(config)
    assert result.output["channels"]["messages"][-1]["content"] == "first"
    (after,) = [c[2] for c in calls]
    assert (after["thread_id"], after["node"], after["step"], after["attempt"]) == ("thread-1", "model", 1, 1)
    sent = vendor.requests()[-1]["json"]["messages"]
    assert [m["content"] for m in sent][-2:] == ["and now?", "answer in one line"]
    engine.set_runtime_interposition(None)
    with pytest.raises(Exception, match="needs a provider"):
        engine.run(t.RunConfig("thread-2", input={"messages": [{"role": "user", "content": "hi"}]}))
