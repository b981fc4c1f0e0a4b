"""sandbox-limits: how far past its wall-time limit a compile ends while the
script spends its time inside single expensive built-ins.

Each script loops over one long built-in call (BigInt to text, a proxy's
200,000 keys, BigInt products and quotients near the size cap, a global
replace over 8M characters, defineProperties with 100,000 descriptors,
normalizing combining marks, searching an array of long strings, converting a
long string in straight-line code, floods of declarations, a long replace
template) under a 1 s wall-time budget. Baseline: the budget. Target: every
compile ends within 100 ms of it.
"""
import json
import time

import tarvello_engine as te

BUDGET_MS = 1000
TARGET_MS = 100
MARKS = 'const m = "a" + "\\u0301\\u0316".repeat(80000);'
LONG_STRINGS = 'const s = "a".repeat(4 << 20), t = s.slice(1) + "b", a = new Array(1 << 19).fill(s);'


def declarations(template, count=60000):
    return "".join(template.format(i=i) for i in range(count))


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
}


def main():
    print(f"sandbox-limits: compile end past a {BUDGET_MS} ms wall-time limit, inside long built-ins")
    compiler = te.ProgramCompiler(te.ProgramRegistryBuilder().build())
    budget = te.ProgramRunBudget()
    budget.wall_time_ms = BUDGET_MS
    for name, text in CASES.items():
        start = time.perf_counter()
        try:
            compiler.compile(te.ProgramSource.from_javascript("bench.js", text), budget)
            code = "compiled"
        except RuntimeError as e:
            code = str(e).split("\n")[1].split(" ")[0]
        over_ms = (time.perf_counter() - start) * 1000 - BUDGET_MS
        verdict = "ok" if code == "wall_time_limit" and over_ms <= TARGET_MS else f"ABOVE TARGET {TARGET_MS} ms"
        print(f"{name:<44} {code:<18} overshoot {over_ms:8.1f} ms  {verdict}")


if __name__ == "__main__":
    main()
