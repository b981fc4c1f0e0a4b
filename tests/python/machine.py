"""What this machine and this run have, for the tests that need it and for
the list of tests that may not run (skip_policy.py). Imports nothing of the
project, so that the C++ tests' run (skip_policy.py as a program) reads it too.
"""
import glob
import os
import subprocess
import sys
from pathlib import Path


def sanitized():
    """Whether this run has the AddressSanitizer runtime preloaded (make sanitize)."""
    return "asan" in os.environ.get("LD_PRELOAD", "")


def other_interpreters():
    """At most one CPython of another minor version than this run's, from pyenv."""
    root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    mine = "%d.%d" % sys.version_info[:2]
    found = []
    for exe in sorted(glob.glob(str(root / "3.*" / "bin" / "python3"))):
        version = Path(exe).parents[1].name
        if not (version == mine or version.startswith(mine + ".")):
            found.append(exe)
    return found[:1]


def root_kept():
    """Whether this process runs as root and cannot give it up (a container without setuid rights)."""
    if os.geteuid() != 0:
        return False
    code = "import os\nos.setgroups([])\nos.setgid(65534)\nos.setuid(65534)\n"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60).returncode != 0
