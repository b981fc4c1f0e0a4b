"""The strict runtime profile: durable stores, Strict epochs, attached to a graph engine."""
import gc
import weakref

import pytest

from tarvello_engine import _tarvello as t

from runtime_scene import OWNER, Feed, provider, recording_hooks, request
from test_interposition import LLM_GRAPH

P = t.HookPhase
RUN_PHASES = [P.MessageAdmitted, P.BeforeProviderRequest, P.AfterProviderResponse, P.CheckpointPublished,
              P.BeforeTerminalPublication, P.RunFailed]


@pytest.fixture
def parts(tmp_path, vendor):
    feed = Feed(tmp_path / "context.db")
    return feed, provider(vendor), t.SQLiteProviderDispatchReceiptStore(str(tmp_path / "dispatch.db"))


def test_a_graph_run_goes_through_the_attached_profile(parts, vendor):
    feed, p, dispatch = parts
    calls = []
    hooks = recording_hooks(RUN_PHASES, calls)
    profile = t.StrictRuntimeProfile(p, feed.store, dispatch, hooks, "fake-chat@1", 0)
    assert profile.hooks is hooks and profile.context_store is feed.store and profile.dispatch_store is dispatch
    profile.activate(OWNER, feed.epoch)
    engine = t.GraphEngine.compile(LLM_GRAPH, t.NodeContext(provider=p, model="fake-model"),
                                   t.InMemoryCheckpointStore())
    profile.attach(engine)
    kept = [weakref.ref(x) for x in (profile, hooks, dispatch, feed.store, p)]
    del profile, hooks, dispatch, p
    feed.store = None
    gc.collect()
    assert all(r() is not None for r in kept)

    vendor.script({"text": "Tides follow the moon."})
    result = engine.run(t.RunConfig("thread-1", input={"messages": [{"role": "user", "content": "why?"}]}))
    assert result.output["channels"]["messages"][-1]["content"] == "Tides follow the moon."
    assert [c[0] for c in calls] == ["MessageAdmitted", "CheckpointPublished", "BeforeProviderRequest",
                                     "AfterProviderResponse", "CheckpointPublished", "CheckpointPublished",
                                     "BeforeTerminalPublication"]
    checkpoints = [c[2]["checkpoint_id"] for c in calls if c[0] == "CheckpointPublished"]
    assert calls[-1][2]["checkpoint_id"] == checkpoints[-1] == result.checkpoint_id
    assert calls[-1][2]["status"] == "completed"
    # The controller's provider phases name the graph like the run's own phases.
    assert [(c[2]["thread_id"], c[2]["graph"]) for c in calls] == [("thread-1", LLM_GRAPH.get("name", "graph"))] * len(calls)
    after = next(c[2] for c in calls if c[0] == "AfterProviderResponse")
    receipt = t.ContextAssemblyReceipt.parse(after["assembly_receipt"], feed.epoch, feed.artifacts)
    assert receipt.context_epoch_id == feed.epoch.id
    stored = kept[2]().outcome(OWNER, after["dispatch_id"])
    assert stored.state == t.ProviderDispatchState.Succeeded
    assert len(vendor.requests()) == 1


def test_a_fail_closed_hook_stops_the_run(parts, vendor):
    feed, p, dispatch = parts
    calls = []
    hooks = recording_hooks(RUN_PHASES, calls, fail_on=P.BeforeProviderRequest)
    profile = t.StrictRuntimeProfile(p, feed.store, dispatch, hooks, "fake-chat@1", 0)
    profile.activate(OWNER, feed.epoch)
    engine = t.GraphEngine.compile(LLM_GRAPH, t.NodeContext(provider=p, model="fake-model"))
    profile.attach(engine)
    with pytest.raises(t.HookBoundaryBlocked, match="blocked phase BeforeProviderRequest: PermissionError"):
        engine.run(t.RunConfig("thread-1", input={"messages": [{"role": "user", "content": "why?"}]}))
    assert not vendor.requests()
    assert [c[0] for c in calls][-1] == "RunFailed"
    assert [c[0] for c in calls].count("BeforeProviderRequest") == 1  # not retried as a node failure


def test_invoke_and_the_profile_contract(parts, vendor, tmp_path):
    feed, p, dispatch = parts
    hooks = recording_hooks([], [])
    profile = t.StrictRuntimeProfile(provider=p, context_store=feed.store, dispatch_store=dispatch,
                                     hook_runtime=hooks, provider_binding_identity="fake-chat@1",
                                     max_input_tokens=0, required_skill_artifact_ids=[])
    assert "Invoke through this profile's strict context, Hook, and receipt boundary." in \
        t.StrictRuntimeProfile.invoke.__doc__
    recorded = Feed(tmp_path / "recorded.db", t.RuntimeGuaranteeProfile.Recorded)
    with pytest.raises(ValueError, match="Strict"):
        profile.activate(OWNER, recorded.epoch)
    assert not profile.active
    profile.activate(OWNER, feed.epoch)
    controller = profile.interposition
    assert controller.active
    del controller
    gc.collect()
    vendor.script({"text": "one"})
    own = request(p)
    assert profile.invoke(own).text == "one" and len(own.messages) == 1
    assert profile.interposition.active
    profile.clear()
    assert not profile.active

    memory_context, memory_dispatch = t.InMemoryContextStore(), t.InMemoryProviderDispatchReceiptStore()
    for bad in [lambda: t.StrictRuntimeProfile(p, memory_context, dispatch, hooks, "x", 0),
                lambda: t.StrictRuntimeProfile(p, feed.store, memory_dispatch, hooks, "x", 0),
                lambda: t.StrictRuntimeProfile(p, feed.store, dispatch, hooks, "x"),
                lambda: t.StrictRuntimeProfile(p, feed.store, dispatch, hooks, "x", -1),
                lambda: t.StrictRuntimeProfile(None, feed.store, dispatch, hooks, "x", 0),
                lambda: t.StrictRuntimeProfile(p, feed.store, dispatch, None, "x", 0),
                lambda: profile.activate(OWNER, epoch=feed.epoch)]:
        with pytest.raises(TypeError):
            bad()
    for bad in [lambda: profile.attach(None), lambda: profile.invoke(None)]:
        with pytest.raises(RuntimeError):
            bad()


def test_a_dispatch_store_written_in_python_is_the_very_object(parts, vendor):
    from test_controlled_provider import JournalInPython

    feed, p, _ = parts
    journal = JournalInPython()
    journal.label = "mine"
    profile = t.StrictRuntimeProfile(p, feed.store, journal, recording_hooks([], []), "fake-chat@1", 0)
    del journal
    gc.collect()
    assert type(profile.dispatch_store) is JournalInPython and profile.dispatch_store.label == "mine"
    profile.activate(OWNER, feed.epoch)
    vendor.script({"text": "one"})
    assert profile.invoke(request(p)).text == "one"
    (settled,) = profile.dispatch_store.outcomes.values()
    assert settled.state == t.ProviderDispatchState.Succeeded


G = t.RuntimeGuaranteeProfile
# Every handle a caller gets from a profile, and what each tries against the profile's rules.
UNDOINGS = [
    ("profile activates a Recorded epoch", lambda pr, feed, other: pr.activate(OWNER, feed.make_epoch(G.Recorded))),
    ("profile activates a Legacy epoch", lambda pr, feed, other: pr.activate(OWNER, feed.make_epoch(G.Legacy))),
    ("interposition activates a Recorded epoch",
     lambda pr, feed, other: pr.interposition.activate(OWNER, feed.make_epoch(G.Recorded))),
    ("interposition activates a Legacy epoch",
     lambda pr, feed, other: pr.interposition.activate(OWNER, feed.make_epoch(G.Legacy))),
    ("interposition drops the hook runtime", lambda pr, feed, other: pr.interposition.set_hook_runtime(None)),
    ("interposition swaps the hook runtime", lambda pr, feed, other: pr.interposition.set_hook_runtime(other)),
    ("interposition swaps it by keyword", lambda pr, feed, other: pr.interposition.set_hook_runtime(runtime=other)),
]


@pytest.mark.parametrize("active", [False, True], ids=["inactive", "active"])
@pytest.mark.parametrize("case,undo", UNDOINGS, ids=[u[0] for u in UNDOINGS])
def test_no_handle_of_the_profile_undoes_its_rules(parts, vendor, case, undo, active):
    feed, p, dispatch = parts
    calls, other_calls = [], []
    hooks = recording_hooks([P.BeforeProviderRequest], calls)
    other = recording_hooks([], other_calls)
    profile = t.StrictRuntimeProfile(p, feed.store, dispatch, hooks, "fake-chat@1", 0)
    if active:
        profile.activate(OWNER, feed.epoch)
    with pytest.raises(ValueError, match="Strict|mandatory"):
        undo(profile, feed, other)
    # The hook runtime handle offers no way around the profile either.
    assert not any(hasattr(profile.hooks, name) for name in ("activate", "set_hook_runtime", "clear"))
    assert profile.hooks is hooks and profile.active is active and profile.interposition.active is active
    if not active:
        with pytest.raises(RuntimeError, match="not active"):
            profile.invoke(request(p))
        assert not vendor.requests()
        profile.activate(OWNER, feed.epoch)
    # The Strict activation and the mandatory hooks are the ones that govern the call.
    vendor.script({"text": "one"})
    assert profile.interposition.invoke(request(p)).text == "one"
    assert [c[0] for c in calls] == ["BeforeProviderRequest"] and not other_calls


def test_the_profile_hook_runtime_may_be_given_again(parts, vendor):
    feed, p, dispatch = parts
    calls = []
    hooks = recording_hooks([P.BeforeProviderRequest], calls)
    profile = t.StrictRuntimeProfile(p, feed.store, dispatch, hooks, "fake-chat@1", 0)
    profile.interposition.set_hook_runtime(hooks)
    profile.interposition.activate(OWNER, feed.epoch)
    vendor.script({"text": "one"})
    assert profile.invoke(request(p)).text == "one" and len(calls) == 1


# What the engine's own setters would do to an attached profile.
DETACHINGS = [
    ("drop the hooks", lambda engine, p, pr, other: engine.set_hook_runtime(None)),
    ("swap the hooks", lambda engine, p, pr, other: engine.set_hook_runtime(other)),
    ("drop the interposition", lambda engine, p, pr, other: engine.set_runtime_interposition(None)),
    ("swap the interposition", lambda engine, p, pr, other: engine.set_runtime_interposition(
        t.RuntimeInterpositionController(p, pr.context_store, pr.dispatch_store, "other@1"))),
]


@pytest.mark.parametrize("case,detach", DETACHINGS, ids=[d[0] for d in DETACHINGS])
def test_the_engine_refuses_to_detach_an_attached_profile(parts, vendor, case, detach):
    feed, p, dispatch = parts
    calls = []
    profile = t.StrictRuntimeProfile(p, feed.store, dispatch,
                                     recording_hooks([P.BeforeProviderRequest], calls, fail_on=P.BeforeProviderRequest),
                                     "fake-chat@1", 0)
    profile.activate(OWNER, feed.epoch)
    engine = t.GraphEngine.compile(LLM_GRAPH, t.NodeContext(provider=p, model="fake-model"))
    profile.attach(engine)
    with pytest.raises(RuntimeError, match=r"belongs to the StrictRuntimeProfile \(provider binding 'fake-chat@1'\) "
                                           r"attached to it"):
        detach(engine, p, profile, recording_hooks([], []))
    profile.attach(engine)  # the profile itself may attach again
    # The profile's fail-closed hooks still govern the engine's runs.
    with pytest.raises(t.HookBoundaryBlocked, match="blocked phase BeforeProviderRequest"):
        engine.run(t.RunConfig("thread-1", input={"messages": [{"role": "user", "content": "why?"}]}))
    assert not vendor.requests() and len(calls) == 1
