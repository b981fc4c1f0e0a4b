import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# The test-only extension lives in the build tree, never in the package.
_testing_dir = os.environ.get("TARVELLO_TESTING_DIR", str(ROOT / "build" / "testing"))
if _testing_dir not in sys.path:
    sys.path.insert(0, _testing_dir)
