"""The program example runs end to end (in a process of its own: it registers
node types process-wide)."""
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]


def test_program_example_runs():
    env = {**os.environ, "PYTHONPATH": str(ROOT / "python")}
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "program_approval.py")], env=env,
                         capture_output=True, text=True, timeout=120, check=True).stdout
    assert "run:      Interrupted at 'approve'" in out
    assert "resume:   Completed, published=True" in out
    assert "3 core steps, 3 plan operations" in out
