"""The module loads without OpenTelemetry; only building the wrapper needs it."""
import os
import subprocess
import sys
from pathlib import Path

import tarvello_engine

SCRIPT = r"""
import sys

class HideOpenTelemetry:
    def find_spec(self, name, path=None, target=None):
        if name == "opentelemetry" or name.startswith("opentelemetry."):
            raise ModuleNotFoundError("No module named %r" % name, name=name)
        return None

sys.meta_path.insert(0, HideOpenTelemetry())

import tarvello_engine
from tarvello_engine import _tarvello as t
assert not any(m.split(".")[0] == "opentelemetry" for m in sys.modules)

class Tracer:
    def start_span(self, name):
        raise AssertionError("never reached")

inner = t.Provider("openai.chat")
try:
    t.OpenInferenceProvider(inner, Tracer())
except ImportError as e:
    assert "opentelemetry" in str(e), e
    print("IMPORT_ERROR")
else:
    raise AssertionError("built without opentelemetry")
# A failed construction leaves nothing that holds the inner provider.
assert sys.getrefcount(inner) == 2, sys.getrefcount(inner)
"""


def test_import_works_and_construction_raises_import_error():
    env = dict(os.environ)
    # The same package this run imports (the source tree, or a sanitizer build's copy).
    package_root = str(Path(tarvello_engine.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "IMPORT_ERROR"
