import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "peers"))
from fake_vendor import FakeVendorProcess  # noqa: E402

_TESTING_DIR = os.environ.get("TARVELLO_TESTING_DIR", str(HERE.parents[2] / "build" / "testing"))


@pytest.fixture(scope="module")
def _vendor_process():
    with FakeVendorProcess() as vendor:
        yield vendor


@pytest.fixture
def vendor(_vendor_process):
    """The fake vendor in a child process, reset for each test."""
    _vendor_process.reset()
    yield _vendor_process


@pytest.fixture(scope="session")
def testing():
    if _TESTING_DIR not in sys.path:
        sys.path.insert(0, _TESTING_DIR)
    import _tarvello_testing

    return _tarvello_testing


