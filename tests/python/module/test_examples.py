"""The examples run as the README says: `.venv/bin/python examples/<name>.py`
after `make build`, with no PYTHONPATH (the interpreter finds the source tree's
package through the .pth file `make venv` writes), and print what their
docstrings promise."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import tarvello_engine as te
from support import ROOT, child_env

EXAMPLES = {
    "quickstart.py": ["validate: clean, ", "run:      interrupted=True at 'approve'",
                      "4 worker results", "resume:   status=Completed published=True"],
    "tool_agent.py": ["paused: True - approve tool call {'tool': 'get_weather', 'arguments': {'city': 'Lisbon'}}",
                      "assistant: It is sunny in Lisbon, 21 degrees."],
    "strict_profile.py": ["answer: Order 1042 ships tomorrow", "outcome receipt"],
    "program_approval.py": ["run:      Interrupted at 'approve'", "resume:   Completed, published=True",
                            "3 core steps, 3 plan operations"],
}


def test_every_example_is_listed():
    assert sorted(EXAMPLES) == sorted(p.name for p in (ROOT / "examples").glob("*.py"))


@pytest.mark.parametrize("name", sorted(EXAMPLES))
def test_example_runs_without_pythonpath(name):
    if Path(te.__file__).resolve().parent == ROOT / "python" / "tarvello_engine":
        env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    else:
        # Another build's copy (the sanitizers'): its children must run it too,
        # so it goes first on their path.
        env = child_env()
    done = subprocess.run([sys.executable, str(ROOT / "examples" / name)], env=env, cwd=str(ROOT / "examples"),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    for line in EXAMPLES[name]:
        assert line in done.stdout, done.stdout


@pytest.mark.parametrize("name", ["tool_agent.py", "strict_profile.py"])
def test_a_copied_example_finds_the_peers_or_says_how(name, tmp_path):
    copy = tmp_path / name
    copy.write_text((ROOT / "examples" / name).read_text())
    env = {key: value for key, value in child_env().items() if key != "TARVELLO_PEERS_DIR"}
    lost = subprocess.run([sys.executable, str(copy)], env=env, cwd=str(tmp_path), capture_output=True, text=True,
                          timeout=120)
    assert lost.returncode != 0 and "set TARVELLO_PEERS_DIR" in lost.stderr
    found = subprocess.run([sys.executable, str(copy)], env={**env, "TARVELLO_PEERS_DIR": str(ROOT / "tests" / "peers")},
                           cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert found.returncode == 0, found.stderr
    assert EXAMPLES[name][-1] in found.stdout
