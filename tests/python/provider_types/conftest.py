import json

import pytest

from tarvello_engine import _tarvello as t


@pytest.fixture
def make_outcome(testing):
    def make(value):
        return testing.make_outcome(json.dumps(value))

    return make
