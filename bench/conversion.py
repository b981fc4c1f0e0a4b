"""Python <-> engine JSON crossing against json.dumps / json.loads of the same objects.

Targets: to engine <= 1.5x dumps; to Python <= 0.5x loads; no quadratic growth with keys.
The crossing is driven through a JSON-valued property (ChatTool.parameters): its setter
converts to the engine, its getter back to Python.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _harness import ns_per_op, row  # noqa: E402

from tarvello_engine import ChatTool  # noqa: E402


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


def main():
    tool = ChatTool()
    print("conversion: Python <-> engine JSON")
    per_key = {}
    for name, obj in CASES:
        text = json.dumps(obj)

        def to_engine():
            tool.parameters = obj

        to_engine()

        def to_python():
            return tool.parameters

        row(f"to engine   {name}", ns_per_op(to_engine), ns_per_op(lambda: json.dumps(obj)), 1.5)
        ours = ns_per_op(to_python)
        row(f"to Python   {name}", ours, ns_per_op(lambda: json.loads(text)), 0.5)
        if name.endswith("keys"):
            per_key[name] = ours / len(obj)
    growth = per_key["10k keys"] / per_key["1k keys"]
    print(f"{'per-key cost 10k / 1k keys (1.0 = linear)':<44} {growth:6.2f}")


if __name__ == "__main__":
    main()
