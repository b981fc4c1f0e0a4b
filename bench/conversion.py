"""Python <-> engine JSON crossing against json.dumps / json.loads of the same objects.

Targets: to engine <= 1.5x dumps; to Python <= 0.5x loads; no quadratic growth with keys.
The crossing is driven through a JSON-valued property (ChatTool.parameters): its setter
converts to the engine, its getter back to Python.

To Python, every conversion makes the same Python objects json.loads makes, and they
are freed again after each call on both sides. Where making and freeing those objects
alone (the floor: the same lists, dicts, strings and numbers made anew and freed, with
no value to read them from, build/testing/_tarvello_testing.same_objects) costs more
than the target allows (500 nested lists cost about as much to make and free as to
parse), the target is restated as at most 1.2x that floor, and the floor is printed
beside it.
"""
import gc
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.environ.get("TARVELLO_TESTING_DIR",
                                  os.path.join(os.path.dirname(__file__), "..", "build", "testing")))
from _harness import compare, compared_row, row  # noqa: E402

import _tarvello_testing as tt  # noqa: E402
from tarvello_engine import ChatTool  # noqa: E402

TO_PYTHON = 0.5
OVER_FLOOR = 1.2
PACE = {"repeats": 11, "min_time": 0.02}


def document(target_bytes):
    item = {"id": 12345, "name": "widget", "tags": ["a", "b", "c"], "price": 12.5,
            "active": True, "owner": None, "dims": {"w": 1, "h": 2, "d": 3}}
    doc = {"items": []}
    while len(json.dumps(doc)) < target_bytes:
        doc["items"].append(dict(item, id=len(doc["items"])))
    return doc


def deep(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return value


CASES = [
    ("1 KB", document(1_000)),
    ("10 KB", document(10_000)),
    ("100 KB", document(100_000)),
    ("deep (500 levels)", deep(500)),
    ("1k keys", {f"key{i}": i for i in range(1_000)}),
    ("10k keys", {f"key{i}": i for i in range(10_000)}),
    ("big ints", [2**62 + i for i in range(1_000)]),
]


def to_python_row(name, obj, to_python, loads):
    """The row of a conversion to Python, against json.loads, with the target
    restated over the floor where the floor alone is above it."""
    ours, base, ratio = compare(to_python, loads, **PACE)
    def same_objects():
        # With the cyclic collector paused, as the conversion pauses it for a
        # large value: the floor is what making the objects costs at least.
        gc.disable()
        try:
            return tt.same_objects(obj)
        finally:
            gc.enable()

    floor_ns, loads_ns, floor = compare(same_objects, loads, **PACE)
    target = TO_PYTHON if floor * OVER_FLOOR <= TO_PYTHON else round(floor * OVER_FLOOR, 2)
    row(f"to Python   {name}", ours, base, target, ratio)
    if target != TO_PYTHON:
        print(f"{'  floor: the same objects made anew':<44} ours {floor_ns:>12.0f} ns  base {loads_ns:>12.0f} ns  "
              f"ratio {floor:6.2f}x  (target {TO_PYTHON}x restated as {OVER_FLOOR}x the floor)")
    return ours


def main():
    tool = ChatTool()
    print("conversion: Python <-> engine JSON")
    per_key = {}
    for name, obj in CASES:
        text = json.dumps(obj)

        def to_engine():
            tool.parameters = obj

        to_engine()
        assert tool.parameters == obj == tt.same_objects(obj)

        def to_python():
            return tool.parameters

        compared_row(f"to engine   {name}", to_engine, lambda: json.dumps(obj), 1.5, **PACE)
        ours = to_python_row(name, obj, to_python, lambda: json.loads(text))
        if name.endswith("keys"):
            per_key[name] = ours / len(obj)
    growth = per_key["10k keys"] / per_key["1k keys"]
    print(f"{'per-key cost 10k / 1k keys (1.0 = linear)':<44} {growth:6.2f}")


if __name__ == "__main__":
    main()
