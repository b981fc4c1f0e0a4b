"""Assembly and transform receipts against their epoch and artifacts."""
import pytest

from tarvello_engine import _tarvello as t


def test_assembly_receipt_refused_when_its_epoch_does_not_match(build, scene):
    artifacts = [scene.skill, scene.note]
    receipt = t.ContextAssemblyReceipt.create(scene.assembly_data(), scene.epoch, artifacts)
    other = t.ContextEpoch.create(build.epoch_data([scene.skill, scene.note], run_id="run-2"))
    with pytest.raises(ValueError, match="context_epoch_id does not match the given epoch"):
        t.ContextAssemblyReceipt.create(scene.assembly_data(), other, artifacts)
    with pytest.raises(ValueError, match="does not match the given epoch"):
        t.ContextAssemblyReceipt.parse(receipt.serialize_canonical(), other, artifacts)


@pytest.mark.parametrize("fields, artifacts, message", [
    (dict(raw_through_sequence=11), "both", "outside the epoch's raw window"),
    (dict(raw_from_sequence=9, raw_through_sequence=2), "both", "is after"),
    (dict(), "skill", "does not name exactly the given artifacts"),
    (dict(required_skill_artifact_ids=["note"]), "both", "is not a required-skill artifact"),
    (dict(mandatory_input_tokens=1201), "both", "exceeds estimated_input_tokens"),
    (dict(normalized_request_digest=""), "both", "normalized_request_digest is required"),
])
def test_assembly_receipt_must_agree_with_its_artifacts(scene, fields, artifacts, message):
    if fields.get("required_skill_artifact_ids") == ["note"]:
        fields["required_skill_artifact_ids"] = [scene.note.id]
    given = {"both": [scene.skill, scene.note], "skill": [scene.skill]}[artifacts]
    with pytest.raises(ValueError, match=message):
        t.ContextAssemblyReceipt.create(scene.assembly_data(**fields), scene.epoch, given)


def test_assembly_artifacts_must_be_admitted_by_the_epoch(build, scene):
    stranger = build.artifact(producer_id="elsewhere", required=False)
    d = scene.assembly_data(artifact_ids=[scene.skill.id, stranger.id])
    with pytest.raises(ValueError, match="is not admitted by the epoch"):
        t.ContextAssemblyReceipt.create(d, scene.epoch, [scene.skill, stranger])


def test_artifact_sequences(scene):
    d = scene.assembly_data()
    as_list = t.ContextAssemblyReceipt.create(d, scene.epoch, [scene.skill, scene.note])
    as_tuple = t.ContextAssemblyReceipt.create(d, scene.epoch, (scene.skill, scene.note))
    assert as_list.id == as_tuple.id
    with pytest.raises(TypeError):
        t.ContextAssemblyReceipt.create(d, scene.epoch, scene.skill)
    with pytest.raises(TypeError):
        t.ContextAssemblyReceipt.create(d, scene.epoch, "artifacts")
    with pytest.raises(RuntimeError) as refused:
        t.ContextAssemblyReceipt.create(d, scene.epoch, [scene.skill, None])
    assert str(refused.value) == ""
    with pytest.raises(RuntimeError):
        t.ContextAssemblyReceipt.create(d, None, [scene.skill, scene.note])
    artifacts = [scene.skill, scene.note]
    receipt = t.ContextAssemblyReceipt.create(d, scene.epoch, artifacts)
    artifacts.clear()
    assert receipt.artifact_ids == [scene.skill.id, scene.note.id]


def _transform(build, scene, *, drop_required=False):
    condensed = build.artifact(kind=t.ContextArtifactKind.DerivedContext, required=False, content="short")
    inputs = [scene.note, scene.summary]
    outputs = [condensed] if drop_required else [scene.summary, condensed]
    preserved = [] if drop_required else [scene.summary]
    receipt = t.ContextTransformReceipt.create(scene.transform_data(inputs, outputs, preserved), scene.epoch,
                                               inputs, outputs)
    return receipt, inputs, outputs


def test_validate_accepts_a_sound_transform(build, scene):
    receipt, inputs, outputs = _transform(build, scene)
    assert t.validate_context_transform_receipt(receipt, scene.epoch, inputs, outputs) is None
    with pytest.raises(TypeError):
        t.validate_context_transform_receipt(receipt=receipt, epoch=scene.epoch, inputs=inputs, outputs=outputs)


def test_validate_refuses_a_transform_that_drops_a_required_input(build, scene):
    receipt, inputs, outputs = _transform(build, scene, drop_required=True)
    with pytest.raises(ValueError, match="drops the required input artifact " + scene.summary.id):
        t.validate_context_transform_receipt(receipt, scene.epoch, inputs, outputs)


@pytest.mark.parametrize("case, message", [
    ("other epoch", "source_context_epoch_id does not match the given epoch"),
    ("missing input", "input_artifact_ids does not name exactly the given artifacts"),
    ("extra output", "output_artifact_ids does not name exactly the given artifacts"),
    ("input twice", "the input artifacts hold"),
])
def test_validate_refuses_a_receipt_that_disagrees(build, scene, case, message):
    receipt, inputs, outputs = _transform(build, scene)
    epoch = scene.epoch
    if case == "other epoch":
        epoch = t.ContextEpoch.create(build.epoch_data([scene.note, scene.summary], sequence=3))
    elif case == "missing input":
        inputs = inputs[:1]
    elif case == "extra output":
        outputs = outputs + [scene.skill]
    elif case == "input twice":
        inputs = inputs + inputs[:1]
    with pytest.raises(ValueError, match=message):
        t.validate_context_transform_receipt(receipt, epoch, inputs, outputs)


@pytest.mark.parametrize("preserve, message", [
    ("note", "is not a required input"),
    ("summary-not-output", "is not among the outputs"),
])
def test_transform_preserved_ids_are_required_inputs_kept_as_outputs(build, scene, preserve, message):
    condensed = build.artifact(kind=t.ContextArtifactKind.DerivedContext, required=False, content="short")
    inputs = [scene.note, scene.summary]
    outputs = [condensed] if preserve == "summary-not-output" else [scene.note, condensed]
    preserved = [scene.note] if preserve == "note" else [scene.summary]
    with pytest.raises(ValueError, match=message):
        t.ContextTransformReceipt.create(scene.transform_data(inputs, outputs, preserved), scene.epoch, inputs,
                                         outputs)
