"""A feed with history and artifacts in SQLite stores, a provider on the fake vendor, and hooks that record."""
import json

from tarvello_engine import _tarvello as t

OWNER = "tenant"
FEED = "feed-1"
MODEL = "fake-model"


def provider(vendor, family="openai.chat"):
    descriptor = t.load_provider_descriptor(json.dumps(
        {"id": "fake-" + family, "family": family, "revision": 1, "base_url": vendor.base_url + "/v1"}))
    return t.SchemaProvider(descriptor, t.ProviderRuntimeOptions("sk-test-0123456789", 20000))


def text_message(text, role):
    return t.ProviderMessage(role=role, parts=[t.Text(text)], id="")


def request(provider, text="what now?"):
    return t.make_provider_request(provider, MODEL, [text_message(text, t.ProviderRole.User)])


def record(sequence, predecessor, text, role):
    d = t.RuntimeHistoryRecordData()
    d.feed_id, d.sequence, d.message_id = FEED, sequence, f"m-{sequence}"
    d.trust = t.RuntimeTrustClass.UntrustedInput
    d.message = text_message(text, role)
    d.predecessor_id = predecessor
    return t.RuntimeHistoryRecord.create(d)


def artifact(content, placement, priority, required=False, kind=t.ContextArtifactKind.DerivedContext):
    d = t.ContextArtifactData()
    d.kind, d.producer_id, d.media_type = kind, "host", "text/plain"
    d.placement, d.priority, d.required, d.content = placement, priority, required, content
    return t.ContextArtifact.create(d)


HISTORY = [("hello", t.ProviderRole.User), ("hi, how can I help?", t.ProviderRole.Assistant),
           ("tell me about tides", t.ProviderRole.User)]
BEFORE = t.ContextPlacement.BeforeLatestUser
AFTER = t.ContextPlacement.AfterLatestUser


class Feed:
    """Three history records and three artifacts in a SQLite context store (kept as they are when another
    process put them there first)."""

    def __init__(self, path, profile=t.RuntimeGuaranteeProfile.Strict):
        self.path = str(path)
        self.store = t.SQLiteContextStore(self.path)
        self.feed = t.ContextStoreFeed(OWNER, FEED)
        previous = None
        self.records = []
        for i, (text, role) in enumerate(HISTORY, start=1):
            r = record(i, previous, text, role)
            assert self.store.append_history(self.feed, r, None) in (t.ContextStoreAppendResult.Appended,
                                                                     t.ContextStoreAppendResult.AlreadyPresent)
            self.records.append(r)
            previous = r.id
        self.low = artifact("optional note", BEFORE, 1)
        self.high = artifact("house rules", BEFORE, 5, required=True)
        self.after = artifact("answer in one line", AFTER, 0, required=True)
        self.artifacts = [self.low, self.high, self.after]
        for a in self.artifacts:
            self.store.put_artifact(OWNER, a)
        self.epoch = self.make_epoch(profile)

    def make_epoch(self, profile=t.RuntimeGuaranteeProfile.Strict):
        window = self.store.snapshot_history(self.feed, 1, len(self.records))
        d = t.ContextEpochData()
        d.run_id, d.sequence, d.feed_id = "run-1", 1, FEED
        d.raw_from_sequence, d.raw_through_sequence, d.raw_window_digest = 1, len(self.records), window.digest
        d.artifact_ids = [a.id for a in self.artifacts]
        d.guarantee_profile = profile
        return t.ContextEpoch.create(d)


def body_texts(prepared):
    """The (role, text) pairs of an openai.chat body, in order."""
    body = json.loads(prepared.encoded_body)
    return [(m["role"], m["content"] if isinstance(m["content"], str) else "".join(p["text"] for p in m["content"]))
            for m in body["messages"]]


def recording_hooks(phases, calls, fail_on=None, failure_mode=None, error=None):
    """A hook per phase that records (phase, event type, data); the one of fail_on raises error."""
    definitions, callbacks = [], {}
    for phase in phases:
        d = t.HookDefinitionData()
        d.definition_id = d.target_id = "hook-" + phase.name
        d.phase = phase
        d.idempotency = t.HookIdempotency.NonIdempotent
        if failure_mode is not None:
            d.failure_mode = failure_mode
        definitions.append(t.HookDefinition.create(d))

        def callback(input, event_type, data, phase=phase):
            calls.append((phase.name, event_type, data))
            if phase == fail_on:
                raise error or PermissionError("not on my watch")
        callbacks[d.target_id] = callback
    return t.create_hook_runtime(definitions, callbacks)
