"""Scratch trees for the house rules' checks (cmake/rules/).

Each test plants one fault in a small tree of its own, compiles its units
through the build's own launcher (record.py) with the build's compiler and
release flags, and runs the check the build runs (check.py), so that what is
shown refused is what the build refuses, without a build of the project.
"""
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RULES = ROOT / "cmake" / "rules"
CXX = os.environ.get("TARVELLO_RULES_CXX") or "c++"
RELEASE = ["-std=c++20", "-O2", "-DNDEBUG", "-w"]

# A small library order: base <- graph <- llm, and the extension above all.
GROUPS = [
    {"target": "tarvello_base", "own": ["engine/core/base"], "allowed": ["engine/core/base", "sdk/core"],
     "inside": []},
    {"target": "tarvello_graph", "own": ["engine/core/graph"],
     "allowed": ["engine/core/graph", "engine/core/base", "sdk/core"], "inside": []},
    {"target": "tarvello_llm", "own": ["engine/llm"],
     "allowed": ["engine/llm", "engine/core/graph", "engine/core/base", "sdk/core"], "inside": []},
    {"target": "ovra_core", "own": ["sdk/core"], "allowed": ["sdk/core"], "inside": []},
    {"target": "_tarvello", "own": ["module", "bindings"],
     "allowed": ["engine/llm", "engine/core/graph", "engine/core/base", "sdk/core"], "inside": []},
]
TARGETS = {"tarvello_base": "library", "tarvello_graph": "library", "tarvello_llm": "library",
           "ovra_core": "library", "_tarvello": "extension"}


class Scratch:
    """A tree (root), its build folder and its units."""

    def __init__(self, base):
        self.root = base / "src"
        self.build = base / "build"
        self.root.mkdir()
        self.build.mkdir()
        self.entries = []
        self.groups = [dict(g) for g in GROUPS]

    def write(self, rel, text):
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    def compile(self, target, rel, flags=RELEASE, options=("--release-only",)):
        """Compiles rel as a unit of target through the launcher; returns the launcher's result."""
        obj = self.build / "CMakeFiles" / f"{target}.dir" / (rel.replace("/", "_") + ".o")
        obj.parent.mkdir(parents=True, exist_ok=True)
        args = [CXX, *flags, f"-I{self.root}", "-o", str(obj), "-c", str(self.root / rel)]
        self.entries.append({"directory": str(self.build), "file": str(self.root / rel), "arguments": args,
                             "output": str(obj)})
        options = list(options) + (["--gil"] if TARGETS.get(target) == "extension" else [])
        return subprocess.run([sys.executable, str(RULES / "record.py"), f"--root={self.root}", *options, "--",
                               *args], cwd=self.build, capture_output=True, text=True)

    def check(self, gil_list="", complete=True, fork_list=None):
        """(exit status, output) of check.py over the tree and its units."""
        (self.build / "compile_commands.json").write_text(json.dumps(self.entries))
        layer_map = self.build / "layer_map.json"
        layer_map.write_text(json.dumps({"extension": ["module", "bindings", "python"], "groups": self.groups,
                                         "targets": TARGETS}))
        args = [sys.executable, str(RULES / "check.py"), "--root", str(self.root), "--build", str(self.build),
                "--map", str(layer_map)]
        if gil_list is not None:
            listing = self.build / "gil_releases.txt"
            listing.write_text(gil_list)
            args += ["--gil-list", str(listing)]
        if fork_list is not None:
            listing = self.build / "fork_owners.txt"
            listing.write_text(fork_list)
            args += ["--fork-list", str(listing)]
        if complete:
            args.append("--complete")
        done = subprocess.run(args, capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr
