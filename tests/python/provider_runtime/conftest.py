import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "peers"))
from fake_vendor_pytest import _vendor_process, vendor  # noqa: E402,F401

_TESTING_DIR = os.environ.get("TARVELLO_TESTING_DIR", str(HERE.parents[2] / "build" / "testing"))



@pytest.fixture(scope="session")
def testing():
    if _TESTING_DIR not in sys.path:
        sys.path.insert(0, _TESTING_DIR)
    import _tarvello_testing

    return _tarvello_testing


