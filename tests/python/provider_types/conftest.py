import json
import os
import sys
from pathlib import Path

import pytest

from tarvello_engine import _tarvello as t

# The test-only extension lives in the build tree, never in the package.
_TESTING_DIR = os.environ.get("TARVELLO_TESTING_DIR",
                              str(Path(__file__).resolve().parents[3] / "build" / "testing"))


@pytest.fixture(scope="session")
def testing():
    if _TESTING_DIR not in sys.path:
        sys.path.insert(0, _TESTING_DIR)
    import _tarvello_testing

    return _tarvello_testing


@pytest.fixture
def make_outcome(testing):
    def make(value):
        return testing.make_outcome(json.dumps(value))

    return make
