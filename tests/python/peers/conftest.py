import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "peers"))

from fake_vendor_pytest import fake_vendor  # noqa: E402,F401
