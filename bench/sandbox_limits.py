"""sandbox-limits: how far past its wall-time limit a compile ends while the
script spends its time inside single expensive built-ins, and what a compile
of a small program costs.

Each script loops over one long built-in call (BigInt to text, a proxy's
200,000 keys, BigInt products and quotients near the size cap, a global
replace over 8M characters, defineProperties with 100,000 descriptors,
normalizing combining marks, searching an array of long strings, converting a
long string in straight-line code, floods of declarations, a long replace
template), or inside built-ins that never tick at all (iterator helpers over
native iterators, prototype-chain walks, object spreads, BigInt against a long
string, re-scanning regular expressions, typed-array sort and join, a
60,000-parameter function, parsing an 8 MB script) under a 1 s wall-time
budget. Baseline: the budget. Target: every compile ends within 100 ms of it,
stopped by a limit (the 8 MB parse meets the sandbox's memory cap first).

The script runs in a helper process that the compile ends when the limit
passes; a ready helper waits for the next compile. The cost per compile of a
small program is printed against two baselines of the same run: a program
document given as canonical JSON (no script: what the checks and sealing
cost) and the first compile of a fresh interpreter (a helper started for it).
Before helpers (the script on a thread of this process, commit 1333647) a
small compile cost 5.2 ms here; with a ready helper it costs about 3.9 ms.
"""
import hashlib
import json
import statistics
import subprocess
import sys
import time

import tarvello_engine as te
from _harness import ns_per_op, row

BUDGET_MS = 1000
TARGET_MS = 100
MARKS = 'const m = "a" + "\\u0301\\u0316".repeat(80000);'
LONG_STRINGS = 'const s = "a".repeat(4 << 20), t = s.slice(1) + "b", a = new Array(1 << 19).fill(s);'


def declarations(template, count=60000):
    return "".join(template.format(i=i) for i in range(count))


CHAIN = "let o = {}; for (let i = 0; i < 100000; i++) o = Object.create(o);"
KEYS = "const keys = new Array(2 ** 32 - 1).keys();"
PARAMS = 'const params = Array.from({ length: 60000 }, (_, i) => "p" + i).join(",");'
PROXY = ('const keys = Array.from({ length: 200000 }, (_, i) => "k" + i);'
         ' const p = new Proxy({}, { ownKeys: () => keys });')
CASES = {
    "BigInt toString, 1M bits": "const b = (1n << 1000000n) - 1n; for (;;) b.toString();",
    "BigInt toString(7), 1M bits": "const b = (1n << 1000000n) - 1n; for (;;) b.toString(7);",
    "Reflect.ownKeys, proxy, 200k keys": PROXY + " for (;;) Reflect.ownKeys(p);",
    "Object.keys, proxy, 200k keys": PROXY + " for (;;) Object.keys(p);",
    "getOwnPropertyNames, proxy, 200k keys": PROXY + " for (;;) Object.getOwnPropertyNames(p);",
    "for-in, proxy, 200k keys": PROXY + " for (;;) for (const k in p) {}",
    "JSON.stringify, proxy, 200k keys": PROXY + " for (;;) JSON.stringify(p);",
    "BigInt multiply, 520k bits": "const a = (1n << 520000n) - 1n; for (;;) a * a;",
    "BigInt divide, 1M / 520k bits": "const a = (1n << 1040000n) - 1n, b = (1n << 520000n) - 3n; for (;;) a / b;",
    "BigInt parse, 300k digits": 'const t = "9".repeat(300000); for (;;) BigInt(t);',
    "replace(/(?:)/g), 8M chars": 'const s = "a".repeat(8 << 20); for (;;) s.replace(/(?:)/g, "");',
    "defineProperties, 100k descriptors": "const d = {}; for (let i = 0; i < 100000; i++) d['k' + i] = { value: i };"
                                          " for (;;) Object.defineProperties({}, d);",
    "normalize, 160k combining marks": MARKS + ' for (;;) m.normalize("NFD");',
    "localeCompare, 160k combining marks": MARKS + " for (;;) m.localeCompare(m);",
    "Array indexOf, 512k x 4 MiB strings": LONG_STRINGS + " for (;;) a.indexOf(t);",
    "Array includes, 512k x 4 MiB strings": LONG_STRINGS + " for (;;) a.includes(t);",
    "Array lastIndexOf, 512k x 4 MiB strings": LONG_STRINGS + " for (;;) a.lastIndexOf(t);",
    "20,000 x (t = +s), 8M digits, no jump": 'const s = "1".repeat(8 << 20); let t;' + " t = +s;" * 20000,
    "20,000 x (t = s == r), 8M chars, no jump": 'const s = "1".repeat(8 << 20), r = "1".repeat(8 << 20); let t;'
                                                + " t = s == r;" * 20000,
    "100k let declarations": declarations("let v{i};", 100000),
    "30k function declarations in a block": "{" + declarations("function f{i}() {{}}", 30000) + "}",
    "40k private class fields": "class A {" + declarations("#f{i};", 40000) + "}",
    "eval of 60k const declarations": "for (;;) eval(" + json.dumps(declarations("const v{i} = 0;")) + ");",
    "Function of 60k let declarations": "for (;;) Function(" + json.dumps(declarations("let v{i};")) + ");",
    "replace, 128 KiB $1 template": 'const s = "a".repeat(1 << 16), r = "$1".repeat(1 << 16);'
                                    " for (;;) s.replace(/(b?)/g, r);",
    "keys().drop(2^40), 2^32-1 keys": "new Array(2 ** 32 - 1).keys().drop(2 ** 40).next();",
    "Iterator.concat(keys).drop(2^40)": KEYS + " Iterator.concat(keys).drop(2 ** 40).next();",
    "keys.take(2^40).drop(2^40)": KEYS + " keys.take(2 ** 40).drop(2 ** 40).next();",
    "flatMap(() => keys).drop(2^40)": "[1].values().flatMap(() => new Array(2 ** 32 - 1).keys())"
                                       ".drop(2 ** 40).next();",
    "Math.sumPrecise(keys)": "Math.sumPrecise(new Array(2 ** 32 - 1).keys());",
    "array-like keys, length 2^53-1, drop": "Array.prototype.keys.call({ length: 2 ** 53 - 1 })"
                                            ".drop(2 ** 53 - 2).next();",
    "20,000 reads, 100k-deep prototype chain": CHAIN + " o.zz;" * 20000,
    "20,000 in, 100k-deep prototype chain": CHAIN + " 'zz' in o;" * 20000,
    "20,000 sets, 100k-deep prototype chain": CHAIN + "".join(f" o.z{i} = 1;" for i in range(20000)),
    "20,000 with lookups, 100k-deep chain": CHAIN + " with (o) {" + " typeof zz;" * 20000 + " }",
    "2,000 spreads of a 50k-member object": "const big = {}; for (let i = 0; i < 50000; i++) big['k' + i] = i;"
                                            + " ({ ...big });" * 2000,
    "4,000 x BigInt < 300k-digit string": 'const s = "9".repeat(300000), b = 10n;' + " b < s;" * 4000,
    "re-scanning lookahead, 40k chars": 'const s = "a".repeat(40000); for (;;) /^(?:(?=(a+))a)*b$/.test(s);',
    "back-reference, 64k chars": 'const s = "a".repeat(1 << 16); for (;;) /(a+)\\1c/.test(s);',
    "20,000-item \\p{L} class, flags ui": 'for (;;) new RegExp("[" + "\\\\p{L}".repeat(20000) + "]", "ui");',
    "sort of a 28 MB Uint8Array": "const a = new Uint8Array(28 << 20);"
                                  " for (let i = 0; i < 256; i++) a.fill(255 - i, i << 17, (i + 1) << 17);"
                                  " for (;;) a.sort().reverse();",
    "Uint8Array(8 Mi).join('')": "const a = new Uint8Array(8 << 20); for (;;) a.join('');",
    "eval of a 60,000-parameter function": PARAMS + ' for (;;) eval("(function (" + params + ") {})");',
    "string iterator drop, 24M chars": 'const s = "a".repeat(24 << 20);'
                                       " for (;;) s[Symbol.iterator]().drop(24 << 20).next();",
    "toLowerCase, 4M sigmas": 'const s = "\\u03a3".repeat(4 << 20); for (;;) s.toLowerCase();',
    "parse of an 8 MB script": "const a = [" + "0," * (4 << 20) + "];",
}
SMALL = 'program.core("c", {nodes: {}, edges: [{from: START, to: END}]});'
FIRST_COMPILE = """
import sys, time, tarvello_engine as te
compiler = te.ProgramCompiler(te.ProgramRegistryBuilder().build())
source = te.ProgramSource.from_javascript("small.js", sys.argv[1])
start = time.perf_counter_ns()
compiler.compile(source)
print(time.perf_counter_ns() - start)
"""


def canonical_source(compiler):
    """The small program's declared document as a canonical-JSON source."""
    bundle = compiler.compile(te.ProgramSource.from_javascript("small.js", SMALL))
    document = {"program": {"cores": [{"name": c["name"], "definition": c["definition"]}
                                      for c in bundle.sealed_core_definitions], "plan": []}}
    text = lambda v: json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    digest = hashlib.sha256(text({"kind": "canonical_json", "document": document}).encode()).hexdigest()
    return te.ProgramSource.parse(text({"format": "tarvello.program_source/1", "kind": "canonical_json",
                                        "source_id": "small.json", "document": document,
                                        "source_hash": "sha256:" + digest}))


def cost_per_compile(compiler):
    print("cost per compile of a small program (median of 7 x 200)")
    script = te.ProgramSource.from_javascript("small.js", SMALL)
    ours = ns_per_op(lambda: compiler.compile(script), number=200)
    document = canonical_source(compiler)
    no_script = ns_per_op(lambda: compiler.compile(document), number=200)
    firsts = [int(subprocess.run([sys.executable, "-c", FIRST_COMPILE, SMALL], capture_output=True, text=True,
                                 check=True).stdout) for _ in range(5)]
    row("JavaScript, ready helper vs no script", ours, no_script)
    row("JavaScript, ready helper vs first compile", ours, statistics.median(firsts))
    print(f"{'before helpers (commit 1333647, recorded)':<44} ours {5.2e6:>12.0f} ns")


def main():
    compiler = te.ProgramCompiler(te.ProgramRegistryBuilder().build())
    cost_per_compile(compiler)
    print(f"sandbox-limits: compile end past a {BUDGET_MS} ms wall-time limit, inside long built-ins")
    budget = te.ProgramRunBudget()
    budget.wall_time_ms = BUDGET_MS
    for name, text in CASES.items():
        source = te.ProgramSource.from_javascript("bench.js", text)  # hashing a long text is not the compile's
        start = time.perf_counter()
        try:
            compiler.compile(source, budget)
            code = "compiled"
        except RuntimeError as e:
            code = str(e).split("\n")[1].split(" ")[0]
        over_ms = (time.perf_counter() - start) * 1000 - BUDGET_MS
        # A script the sandbox's memory cap stops first (the 8 MB parse) has
        # ended within the budget too; one that compiles measured no limit.
        stopped = code in ("wall_time_limit", "memory_limit")
        verdict = "ok" if stopped and over_ms <= TARGET_MS else f"ABOVE TARGET {TARGET_MS} ms"
        print(f"{name:<44} {code:<18} overshoot {over_ms:8.1f} ms  {verdict}")


if __name__ == "__main__":
    main()
