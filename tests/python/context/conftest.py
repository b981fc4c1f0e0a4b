"""Sound data for every context record pair, shared by the context tests."""
import hashlib
import json

import pytest

from tarvello_engine import _tarvello as t


def canonical(value):
    """The documented canonical text, written by Python's own json module."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def digest(text):
    return "sha256:" + hashlib.sha256(text.encode("utf-8")).hexdigest()


def message(text="hello", id_="m-1", role=None):
    return t.ProviderMessage(role=role or t.ProviderRole.User, parts=[t.Text(text)], id=id_)


def history_data(**fields):
    d = t.RuntimeHistoryRecordData()
    d.feed_id = "feed-1"
    d.sequence = 7
    d.message_id = "m-1"
    d.trust = t.RuntimeTrustClass.Developer
    d.message = message()
    d.source_payload = {"raw": [1, 2, {"k": "v"}]}
    d.source_media_type = "application/json"
    d.predecessor_id = "sha256:prev"
    for k, v in fields.items():
        setattr(d, k, v)
    return d


def artifact_data(**fields):
    d = t.ContextArtifactData()
    d.kind = t.ContextArtifactKind.RequiredSkill
    d.producer_id = "skills"
    d.source_digest = "sha256:src"
    d.source_feed_id = "feed-1"
    d.covers_from_sequence = 1
    d.covers_through_sequence = 5
    d.media_type = "text/markdown"
    d.placement = t.ContextPlacement.AfterLatestUser
    d.priority = -3
    d.required = True
    d.content = {"text": "Always cite sources.", "weight": 1.5, "tags": ["a", "é"]}
    for k, v in fields.items():
        setattr(d, k, v)
    return d


def artifact(**fields):
    return t.ContextArtifact.create(artifact_data(**fields))


def epoch_data(artifacts=(), **fields):
    d = t.ContextEpochData()
    d.run_id = "run-1"
    d.sequence = 2
    d.predecessor_id = "sha256:epoch-1"
    d.feed_id = "feed-1"
    d.raw_from_sequence = 0
    d.raw_through_sequence = 10
    d.raw_window_digest = "sha256:window"
    d.artifact_ids = [a.id for a in artifacts]
    d.guarantee_profile = t.RuntimeGuaranteeProfile.Strict
    for k, v in fields.items():
        setattr(d, k, v)
    return d


class Scene:
    """One epoch admitting a required skill, a plain artifact and a summary."""

    def __init__(self):
        self.skill = artifact()
        self.note = artifact(kind=t.ContextArtifactKind.DerivedContext, required=False, content="note")
        self.summary = artifact(kind=t.ContextArtifactKind.DerivedContext, required=True, content="summary")
        self.epoch = t.ContextEpoch.create(epoch_data([self.skill, self.note, self.summary]))

    def assembly_data(self, **fields):
        d = t.ContextAssemblyReceiptData()
        d.context_epoch_id = self.epoch.id
        d.normalized_request_digest = "sha256:req"
        d.message_window_digest = "sha256:msgs"
        d.artifact_ids = [self.skill.id, self.note.id]
        d.required_skill_artifact_ids = [self.skill.id]
        d.raw_from_sequence = 2
        d.raw_through_sequence = 9
        d.estimated_input_tokens = 1200
        d.mandatory_input_tokens = 300
        for k, v in fields.items():
            setattr(d, k, v)
        return d

    def transform_data(self, inputs, outputs, preserved, **fields):
        d = t.ContextTransformReceiptData()
        d.source_context_epoch_id = self.epoch.id
        d.transformer_identity = "summariser@1"
        d.input_artifact_ids = [a.id for a in inputs]
        d.output_artifact_ids = [a.id for a in outputs]
        d.preserved_required_artifact_ids = [a.id for a in preserved]
        for k, v in fields.items():
            setattr(d, k, v)
        return d


@pytest.fixture
def scene():
    return Scene()


@pytest.fixture
def build():
    """The builders above, for tests (test modules cannot import a conftest)."""
    import types

    return types.SimpleNamespace(canonical=canonical, digest=digest, message=message, history_data=history_data,
                                 artifact_data=artifact_data, artifact=artifact, epoch_data=epoch_data,
                                 scene=Scene)


@pytest.fixture(scope="session")
def testing():
    import _tarvello_testing

    return _tarvello_testing


# --- the loopback fake vendor, for the tests that send provider requests
import sys  # noqa: E402
from pathlib import Path  # noqa: E402

_HERE = Path(__file__).resolve().parent
for _path in (_HERE, _HERE.parents[1] / "peers"):
    if str(_path) not in sys.path:
        sys.path.insert(0, str(_path))
from fake_vendor_pytest import _vendor_process, vendor  # noqa: E402,F401
