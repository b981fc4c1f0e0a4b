"""The house rules' checks on scratch trees (scratch.py); the tests that may not run are counted
as in the main suite (tests/python/skip_policy.py)."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

import skip_policy  # noqa: E402
from scratch import Scratch  # noqa: E402


def pytest_configure(config):
    skip_policy.register(config)


@pytest.fixture
def scratch(tmp_path):
    return Scratch(tmp_path)
