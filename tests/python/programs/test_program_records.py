"""Program records: enumerations, budgets, sources and their canonical text."""
import json

import pytest

import tarvello_engine as te
from tarvello_engine import _tarvello

BUDGET_FIELDS = [
    ("wall_time_ms", 64), ("model_tokens", 64), ("monetary_microunits", 64), ("max_concurrency", 32),
    ("max_program_operations", 64), ("max_core_steps", 64), ("max_dynamic_compiles", 64),
    ("max_child_depth", 32), ("max_total_children", 64),
]


def test_enumerations_are_plain_and_numbered():
    assert te.ProgramTerminalStatus(7) == te.ProgramTerminalStatus.CheckpointIncompatible
    assert int(te.ProgramSourceKind.JavaScript) == 2
    assert te.ExecutionGuarantee(1) == te.ExecutionGuarantee.Recorded
    assert [m.name for m in te.ExecutionGuarantee.__members__.values()] == ["Strict", "Recorded", "Unmanaged"]
    assert not hasattr(_tarvello, "Strict") and not hasattr(_tarvello, "JavaScript")


@pytest.mark.parametrize("field,bits", BUDGET_FIELDS)
def test_budget_fields_hold_their_width(field, bits):
    budget = te.ProgramRunBudget()
    assert getattr(budget, field) == 0
    top = 2**bits - 1
    setattr(budget, field, top)
    assert getattr(budget, field) == top
    for bad in (2**bits, -1, 1.5, "3"):
        with pytest.raises(TypeError):
            setattr(budget, field, bad)
        assert getattr(budget, field) == top


@pytest.mark.parametrize("cls", ["ProgramUsage", "ProgramSource", "ProgramVersion", "ProgramBundle",
                                 "ProgramRegistrySnapshot"])
def test_records_without_constructor(cls):
    with pytest.raises(TypeError):
        getattr(te, cls)()


def test_source_from_javascript_and_back():
    source = te.ProgramSource.from_javascript(source_id="notes.js", source_text="program.output(`é`);")
    assert source.kind == te.ProgramSourceKind.JavaScript
    assert source.source_id == "notes.js"
    assert source.source_hash.startswith("sha256:") and len(source.source_hash) == 71
    assert source.document["text"] == "program.output(`é`);"
    first = source.document
    first["text"] = "changed"
    assert source.document is not first and source.document["text"] == "program.output(`é`);"

    text = source.serialize_canonical()
    assert text == json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for form in (text, text.encode(), bytearray(text.encode())):
        assert te.ProgramSource.parse(form).serialize_canonical() == text
    with pytest.raises(TypeError):
        te.ProgramSource.parse(arg0=text)
    # The id is the author's; the hash covers only what compiles.
    assert te.ProgramSource.from_javascript("other.js", "program.output(`é`);").source_hash == source.source_hash


@pytest.mark.parametrize("text,error", [
    (b"program.output('\xff');", "not valid UTF-8"),
    (b"\xed\xa0\x80", "not valid UTF-8"),
])
def test_source_text_must_be_utf8(text, error):
    with pytest.raises(ValueError, match=error):
        te.ProgramSource.from_javascript("bad.js", text)


@pytest.mark.parametrize("mutate", [
    lambda r: r.update(source_hash="sha256:" + "0" * 64),
    lambda r: r["document"].update(text="program.output(2);"),
    lambda r: r.update(format="tarvello.program_bundle/1"),
])
def test_source_parse_refuses_text_that_does_not_match(mutate):
    record = json.loads(te.ProgramSource.from_javascript("p.js", "program.output(1);").serialize_canonical())
    mutate(record)
    with pytest.raises(ValueError):
        te.ProgramSource.parse(json.dumps(record))


def test_source_parse_refuses_non_json():
    with pytest.raises(ValueError, match="not JSON"):
        te.ProgramSource.parse("{")
