"""chain-native: the pure super-step cost of the engine with native nodes.

Runs the C++ harness bench/cpp/chain_native.cpp (built as build/bench_chain_native by
`make build`), which times the engine against a plain C++ loop over the same nodes.
Target: <= 3x and <= 1 us per step.
"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
harness = os.path.join(os.environ.get("TARVELLO_BUILD_DIR", os.path.join(ROOT, "build")), "bench_chain_native")
if not os.path.exists(harness):
    sys.exit(f"{harness} is missing: run `make build` first")
sys.exit(subprocess.call([harness]))
