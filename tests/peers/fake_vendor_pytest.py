"""pytest fixture of the fake vendor. A conftest.py that wants it puts
tests/peers on sys.path and imports `fake_vendor` from here."""

import pytest

from fake_vendor import FakeVendorProcess


@pytest.fixture
def fake_vendor():
    """A fake vendor in a child process on 127.0.0.1, stopped after the test.

    `fake_vendor.base_url`, `.script(*replies)`, `.requests()`, `.reset()`."""
    with FakeVendorProcess() as vendor:
        yield vendor
