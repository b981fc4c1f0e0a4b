"""The translation of node failures, fed straight from the test module."""
import pytest

import tarvello_engine  # noqa: F401  registers the translator

import _tarvello_testing as t  # the test-only extension: its absence fails


def test_failure_without_a_cause_is_a_runtime_error():
    with pytest.raises(RuntimeError, match="node 'n' failed without a cause") as info:
        t.throw_node_execution_error("n", 3)
    assert type(info.value) is RuntimeError  # never SystemError
    assert info.value.node_name == "n" and info.value.attempts == 3


def test_failure_with_a_cause_raises_the_cause_itself():
    cause = KeyError("k")
    with pytest.raises(KeyError) as info:
        t.throw_node_execution_error("m", 2, cause)
    assert info.value is cause
    assert (info.value.node_name, info.value.attempts) == ("m", 2)


def test_both_names_taken_leaves_them_alone():
    class Both(Exception):
        node_name = "a"
        _tarvello_node_name = "b"

    cause = Both()
    with pytest.raises(Both):
        t.throw_node_execution_error("m", 1, cause)
    assert (cause.node_name, cause._tarvello_node_name) == ("a", "b")
