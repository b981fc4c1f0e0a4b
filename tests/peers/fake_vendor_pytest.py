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


@pytest.fixture(scope="module")
def _vendor_process():
    with FakeVendorProcess() as vendor:
        yield vendor


@pytest.fixture
def vendor(_vendor_process):
    """The fake vendor in a child process shared by a module's tests, reset for each test."""
    _vendor_process.reset()
    yield _vendor_process
