import pytest

import _tarvello_testing as testing
from tarvello_engine import _tarvello as t

RS = t.RunStatus


def test_default_result():
    r = t.RunResult()
    assert r.interrupted is False and r.interrupt_node == "" and r.checkpoint_id == ""
    assert r.execution_trace == [] and r.output is None and r.interrupt_value is None
    assert not r.max_steps_exhausted and not r.safe_point_reached and r.status == RS.Completed


@pytest.mark.parametrize(
    "output, interrupted, status, step_limit, safe_point",
    [
        ({"x": 1}, False, RS.Completed, False, False),
        ({"_tarvello": {"max_steps_exhausted": True}}, False, RS.StepLimit, True, False),
        ({"_tarvello": {"safe_point": True}}, True, RS.Interrupted, False, True),
        ({"_tarvello": {"safe_point": True, "max_steps_exhausted": True}}, False, RS.SafePoint, True, True),
        ({"_tarvello": {"safe_point": 1, "max_steps_exhausted": "yes"}}, False, RS.Completed, False, False),
        ({"_tarvello": [True]}, False, RS.Completed, False, False),
        ([1, 2], True, RS.Interrupted, False, False),
        ("done", False, RS.Completed, False, False),
    ],
)
def test_status_is_derived_from_the_output(output, interrupted, status, step_limit, safe_point):
    r = testing.make_run_result(output, interrupted)
    assert r.status == status
    assert r.max_steps_exhausted is step_limit and r.safe_point_reached is safe_point


def test_result_is_read_only_and_reads_are_copies():
    r = testing.make_run_result({"k": [1]})
    first = r.output
    first["k"].append(2)
    assert r.output == {"k": [1]} and r.output is not r.output
    with pytest.raises(AttributeError):
        r.interrupted = True
    with pytest.raises(TypeError):
        t.RunResult(output={})
    assert [m.name for m in RS.__members__.values()] == ["Completed", "Interrupted", "StepLimit", "SafePoint"]
