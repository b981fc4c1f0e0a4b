"""JavaScript programs compile in a sandbox into bundles of sealed graph
definitions; compile errors list every diagnostic."""
import json
import os
import re
import threading
import time

import pytest

import tarvello_engine as te
from support import SANITIZED, sandbox_helpers

MODERN = """
// Arrow functions, let/const, template literals, destructuring, spread, classes.
const { graph, core } = program;
const [first, ...rest] = ["greet", "ask", "close"];
const steps = [first, ...rest];
let g = graph(`flow_${steps.length}`).channel("log", { reducer: "append", default: [] });
for (const [i, name] of steps.entries()) g = g.node(name, "ECHO", { say: `${i}:${name}` });
g.chain(START, ...steps, END);
class Tag { constructor(v) { this.v = v; } get label() { return `tag-${this.v}`; } }
core("main", g);
program.run("main", { log: [new Tag(1).label] });
program.output(program.previous);
"""


def canonical_text(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def run_core(definition, thread="t"):
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    return engine.run(te.RunConfig(thread, input={"log": []})).output


def test_modern_program_compiles_into_cores_that_run(compile_js, channel, echo_type, snapshot):
    bundle = compile_js(MODERN)
    assert bundle.source_kind == te.ProgramSourceKind.JavaScript
    assert bundle.execution_guarantee == te.ExecutionGuarantee.Strict
    assert bundle.id.startswith("bundle:") and bundle.diagnostics == []
    [core] = bundle.sealed_core_definitions
    assert list(core) == ["name", "definition_hash", "definition"]
    assert core["name"] == "main" and core["definition_hash"].startswith("sha256:")
    definition = core["definition"]
    assert definition["nodes"]["ask"] == {"type": echo_type, "config": {"say": "1:ask"}}
    assert channel(run_core(definition), "log") == ["0:greet", "1:ask", "2:close"]

    text = bundle.serialize_canonical()
    assert "program.graph" not in text and "=>" not in text  # no JavaScript in a bundle
    again = te.ProgramBundle.parse(text)
    assert again.serialize_canonical() == text and again.id == bundle.id
    assert again.sealed_core_definitions == bundle.sealed_core_definitions
    plan = json.loads(text)["plan"]
    assert plan == [{"op": "run_core", "core": "main", "input": {"log": ["tag-1"]}},
                    {"op": "output", "value": {"$program": "previous"}}]
    # The same text compiles to the same bundle.
    assert compile_js(MODERN).id == bundle.id


def test_single_core_gets_the_default_plan(compile_js):
    bundle = compile_js('program.core("only", program.graph("g").node("a", "ECHO").chain(START, "a", END));')
    assert json.loads(bundle.serialize_canonical())["plan"] == [
        {"op": "run_core", "core": "only", "input": {"$program": "input"}},
        {"op": "output", "value": {"$program": "previous"}}]


def test_bundle_parse_refuses_tampering(compile_js):
    record = json.loads(compile_js(MODERN).serialize_canonical())
    record["cores"][0]["definition"]["nodes"]["ask"]["config"]["say"] = "other"
    with pytest.raises(ValueError, match="does not match"):
        te.ProgramBundle.parse(canonical_text(record))


def test_unknown_names_fail_with_every_diagnostic(compile_js):
    with pytest.raises(RuntimeError) as caught:
        compile_js("""
            program.core("main", program.graph("g")
              .channel("x", { reducer: "nope_reducer" })
              .node("a", "nope_type").node("b", "ECHO")
              .chain(START, "a", "b")
              .route("b", "nope_condition", { done: END }));""")
    lines = str(caught.value).split("\n")
    assert lines[0] == "Program compilation failed"
    assert "unknown_node_type cores.main.nodes.a: core 'main': node 'a' has unknown type 'nope_type'" in lines
    assert any(line.startswith("unknown_reducer cores.main.channels.x: ") for line in lines)
    assert any(line.startswith("unknown_condition cores.main.") and "nope_condition" in line for line in lines)
    assert not str(caught.value).endswith("\n")


@pytest.mark.parametrize("text,line", [
    ("const a = 1;\nconst b = ;\n", "syntax_error program.js:2:"),
    ("const a = 1;\n\nnull.field;\n", "script_error program.js:3:"),
    ('program.core("c", program.graph("g").node("a", "ECHO").node("a", "ECHO"));', "script_error program.js:1:"),
])
def test_script_errors_name_their_line(compile_js, text, line):
    with pytest.raises(RuntimeError) as caught:
        compile_js(text)
    message = str(caught.value)
    assert message.startswith("Program compilation failed\n" + line), message
    assert len(message.split("\n")) == 2


@pytest.mark.parametrize("text,code", [
    ("while (true) {}", "instruction_budget"),
    ("for (let i = 0; ; i++) { try { while (true) {} } catch (e) {} }", "instruction_budget"),
    ("const f = (n) => f(n + 1) + 1; f(0);", "stack_limit"),
    ("const a = []; while (true) a.push(new Array(4096).fill(a.length));", "memory_limit"),
    ("const a = []; while (true) a.push(new Uint8Array(1 << 20));", "memory_limit"),
])
def test_runaway_scripts_end_as_compile_errors(compile_js, text, code):
    with pytest.raises(RuntimeError, match=f"^Program compilation failed\n{code} program.js"):
        compile_js(text)
    # The same interpreter (and compiler) compiles a good program afterwards.
    assert compile_js('program.core("c", program.graph("g").node("a", "ECHO").chain(START, "a", END));').id


def test_budget_wall_time_bounds_the_script(compile_js):
    budget = te.ProgramRunBudget()
    budget.wall_time_ms = 1
    # Within the instruction budget, but far past one millisecond of interpreting.
    with pytest.raises(RuntimeError, match="\nwall_time_limit "):
        compile_js("for (let i = 0; i < 900000; i++) {}", budget=budget)


GOOD = 'program.core("c", program.graph("g").node("a", "ECHO").chain(START, "a", END));'


def busy_factor():
    """Sanitizers, and a machine busier than the cores this process may run on, stretch the tail.

    Under the sanitizers a helper the pool starts in place of one a limit
    ended takes a tenth of a second or more before its script's clock starts.
    """
    return 2 if SANITIZED or os.getloadavg()[0] > len(os.sched_getaffinity(0)) else 1


def assert_nothing_of_the_compile_runs():
    """No helper process is busy and this process uses no processor time."""
    helpers = sandbox_helpers()
    assert all(state == "S" for state, _ in helpers.values()), helpers

    def used():
        before = time.process_time()
        time.sleep(0.1)
        return time.process_time() - before

    # The least of three looks: work left running by the compile shows in
    # each, a burst of another test's thread in this worker in one.
    assert min(used() for _ in range(3)) < 0.02 * busy_factor()
    after = sandbox_helpers()
    # A helper still starting (the pool's next one) may spend a tick or two.
    assert all(after[pid][1] - ticks <= 2 for pid, (_, ticks) in helpers.items() if pid in after), (helpers, after)
# One built-in step may pass unseen; under the sanitizers (an unoptimised
# build) each step takes several times as long.
STEP_SLOWDOWN = 3 if SANITIZED else 1


# Each loop spends its time inside built-ins, a few ticks per long call.
@pytest.mark.parametrize("text", [
    'const big = "a".repeat(8 << 20); for (;;) big.indexOf("z");',
    'const s = "a".repeat(40); for (;;) /^(a+)+b$/.test(s);',
    'for (;;) "ab".repeat(4 << 20);',
    'const a = Array(1 << 18).fill("abcdefgh"); for (;;) JSON.stringify(a);',
    'const a = JSON.parse("[" + "5,3,9,1,".repeat(1 << 16) + "0]"); for (;;) a.slice().sort();',
    'const a = Array(2 ** 31); for (;;) a.join("");',
    'for (;;) Array.prototype.sort.call({ length: 2 ** 40 });',
    'const s = "a".repeat(12 << 20); const n = "a".repeat(1 << 20) + "b"; for (;;) s.split(n);',
], ids=["indexOf", "regexp", "repeat", "stringify", "sort", "join", "sort-array-like", "search"])
def test_limits_hold_while_built_ins_run(compile_js, text):
    budget = te.ProgramRunBudget()
    budget.wall_time_ms = 300
    stamps, stop = [], threading.Event()

    def count():
        while not stop.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.005)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="^Program compilation failed\n(wall_time_limit|instruction_budget) ") as caught:
            compile_js(text, budget=budget)
        ended = time.monotonic()
    finally:
        stop.set()
        counter.join()
    assert ended - started < 1.0 * STEP_SLOWDOWN, ended - started
    if "wall_time_limit" in str(caught.value):
        # The compile let go of the GIL: the counting thread went on all along.
        during = [t for t in stamps if started + 0.05 < t < ended - 0.05]
        assert len(during) >= 3, (len(during), ended - started)


PROXY_KEYS = ('const keys = Array.from({ length: 200000 }, (_, i) => "k" + i);'
              ' const p = new Proxy({}, { ownKeys: () => keys });')
# Combining marks whose classes descend (230, 220): reordering them is quadratic.
MARKS = 'const m = "a" + "\\u0301\\u0316".repeat(80000);'
# Half a million references to one 4 MiB string, searched for one that differs in its last character.
LONG_STRINGS = 'const s = "a".repeat(4 << 20), t = s.slice(1) + "b", a = new Array(1 << 19).fill(s);'
# Straight-line code: no jump, no call, only operators over an 8-million-digit string.
CONVERSIONS = 'const s = "1".repeat(8 << 20); let t;' + " t = +s;" * 20000
COMPARISONS = 'const s = "1".repeat(8 << 20), r = "1".repeat(8 << 20); let t;' + " t = s == r;" * 20000


def declarations(template, count=60000):
    return "".join(template.format(i=i) for i in range(count))


# Single steps that take seconds over data within the limits (built-in calls,
# operators in straight-line code, the parser's scans): each charges its work
# as it goes, so a 1 s budget ends the compile shortly after one second (they
# used to end after 3 seconds to hours).
@pytest.mark.parametrize("text", [
    "const b = (1n << 1000000n) - 1n; for (;;) b.toString();",
    "const b = (1n << 1000000n) - 1n; for (;;) b.toString(7);",
    PROXY_KEYS + " for (;;) Reflect.ownKeys(p);",
    PROXY_KEYS + " for (;;) Object.keys(p);",
    PROXY_KEYS + " for (;;) Object.getOwnPropertyNames(p);",
    PROXY_KEYS + " for (;;) for (const k in p) {}",
    PROXY_KEYS + " for (;;) JSON.stringify(p);",
    "const a = (1n << 520000n) - 1n; for (;;) a * a;",
    "const a = (1n << 1040000n) - 1n, b = (1n << 520000n) - 3n; for (;;) a / b;",
    'const t = "9".repeat(300000); for (;;) BigInt(t);',
    'const s = "a".repeat(8 << 20); for (;;) s.replace(/(?:)/g, "");',
    "const d = {}; for (let i = 0; i < 100000; i++) d['k' + i] = { value: i };"
    " for (;;) Object.defineProperties({}, d);",
    MARKS + ' for (;;) m.normalize("NFD");',
    MARKS + " for (;;) m.localeCompare(m);",
    LONG_STRINGS + " for (;;) a.indexOf(t);",
    LONG_STRINGS + " for (;;) a.includes(t);",
    LONG_STRINGS + " for (;;) a.lastIndexOf(t);",
    CONVERSIONS,
    COMPARISONS,
    declarations("let v{i};", 100000),
    "{" + declarations("function f{i}() {{}}", 30000) + "}",
    "class A {" + declarations("#f{i};", 40000) + "}",
    "for (;;) eval(" + json.dumps(declarations("const v{i} = 0;")) + ");",
    "for (;;) Function(" + json.dumps(declarations("let v{i};")) + ");",
    'const s = "a".repeat(1 << 16), r = "$1".repeat(1 << 16); for (;;) s.replace(/(b?)/g, r);',
], ids=["bigint-text", "bigint-radix", "ownKeys", "keys", "names", "for-in", "stringify", "bigint-mul",
        "bigint-div", "bigint-parse", "replace-empty", "defineProperties", "normalize", "localeCompare",
        "array-indexOf", "array-includes", "array-lastIndexOf", "straight-line",
        "straight-line-equality", "let-flood", "function-flood",
        "private-flood", "eval-flood", "Function-flood", "replace-template"])
def test_wall_time_ends_inside_single_long_built_ins(snapshot, text):
    ends_within_its_wall_time(snapshot, text, "wall_time_limit")


def ends_within_its_wall_time(snapshot, text, limit):
    compiler = te.ProgramCompiler(snapshot)
    source = te.ProgramSource.from_javascript("program.js", text)  # hashing a long text is not the compile's
    budget = te.ProgramRunBudget()
    budget.wall_time_ms = 1000
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=f"^Program compilation failed\\n(?:{limit}) "):
        compiler.compile(source, budget)
    # The script's process is ended when the limit passes, whatever it is in.
    assert time.monotonic() - started < 1.1 * busy_factor()
    assert_nothing_of_the_compile_runs()


CHAIN = "let o = {}; for (let i = 0; i < 100000; i++) o = Object.create(o);"
KEYS = "const keys = new Array(2 ** 32 - 1).keys();"
PARAMS = 'const params = Array.from({ length: 60000 }, (_, i) => "p" + i).join(",");'


# Built-ins that run long between two ticks, or never tick at all: the
# compile ends within 100 ms of its wall-time limit all the same.
@pytest.mark.parametrize("text", [
    "new Array(2 ** 32 - 1).keys().drop(2 ** 40).next();",
    KEYS + " Iterator.concat(keys).drop(2 ** 40).next();",
    KEYS + " keys.take(2 ** 40).drop(2 ** 40).next();",
    "[1].values().flatMap(() => new Array(2 ** 32 - 1).keys()).drop(2 ** 40).next();",
    "Math.sumPrecise(new Array(2 ** 32 - 1).keys());",
    "Array.prototype.keys.call({ length: 2 ** 53 - 1 }).drop(2 ** 53 - 2).next();",
    CHAIN + " o.zz;" * 20000,
    CHAIN + " 'zz' in o;" * 20000,
    CHAIN + "".join(f" o.z{i} = 1;" for i in range(20000)),
    CHAIN + " with (o) {" + " typeof zz;" * 20000 + " }",
    "const big = {}; for (let i = 0; i < 50000; i++) big['k' + i] = i;" + " ({ ...big });" * 2000,
    'const s = "9".repeat(300000), b = 10n;' + " b < s;" * 4000,
    'const s = "a".repeat(40000); for (;;) /^(?:(?=(a+))a)*b$/.test(s);',
    'const s = "a".repeat(1 << 16); for (;;) /(a+)\\1c/.test(s);',
    'for (;;) new RegExp("[" + "\\\\p{L}".repeat(20000) + "]", "ui");',
    "const a = new Uint8Array(28 << 20); for (let i = 0; i < 256; i++) a.fill(255 - i, i << 17, (i + 1) << 17);"
    " for (;;) a.sort().reverse();",
    "const a = new Uint8Array(8 << 20); for (;;) a.join('');",
    PARAMS + ' for (;;) eval("(function (" + params + ") {})");',
    'const s = "a".repeat(24 << 20); for (;;) s[Symbol.iterator]().drop(24 << 20).next();',
    'const s = "\\u03a3".repeat(4 << 20); for (;;) s.toLowerCase();',
    # Parsing alone: which of the wall-time and memory limits it passes
    # first depends on the processor's speed; either ends it in time.
    "const a = [" + "0," * (4 << 20) + "];",
], ids=["keys-drop", "concat-drop", "take-drop", "flatMap-drop", "sumPrecise", "array-like-keys-drop",
        "chain-reads", "chain-in", "chain-sets", "chain-with", "object-spread", "bigint-vs-string",
        "regexp-lookahead", "regexp-backreference", "regexp-class-ui", "sort-uint8", "join-uint8",
        "eval-60k-params", "string-iterator-drop", "toLowerCase", "parse-8mb"])
def test_wall_time_ends_whatever_the_script_is_inside(snapshot, text, request):
    parse = request.node.callspec.id == "parse-8mb"
    ends_within_its_wall_time(snapshot, text, "wall_time_limit|memory_limit" if parse else "wall_time_limit")


@pytest.mark.parametrize("text", [
    'function f() { return f(); } let seen = ""; try { f(); } catch (e) { seen = String(e); }'
    ' program.core("c", {}); program.output(seen);',
    'const o = { toJSON() { try { return o.toJSON(); } catch (e) { return "caught"; } } };'
    ' program.core("c", {}); program.output(o);',
], ids=["catch", "toJSON"])
def test_stack_overflow_cannot_be_caught(compile_js, text):
    with pytest.raises(RuntimeError, match="^Program compilation failed\nstack_limit program.js"):
        compile_js(text)


# The budget is 1,000,000 ticks: one per loop iteration, one more per call,
# one per element an array method reads from an array-like.
@pytest.mark.parametrize("body,fits,exceeds", [
    ("for (let i = 0; i < N; i++) {}", 990_000, 1_010_000),
    ("let a = 0; for (let i = 0; i < N; i++) { if (i & 1) a++; else a--; a = a ? 1 : 0; }", 990_000, 1_010_000),
    ("function f() {} for (let i = 0; i < N; i++) f();", 490_000, 510_000),
    ("Array.prototype.indexOf.call({ length: N }, 1);", 990_000, 1_010_000),
], ids=["for", "branches", "call", "array-like"])
def test_instruction_budget_counts_each_tick_once(compile_js, body, fits, exceeds):
    assert compile_js(body.replace("N", str(fits)) + GOOD).id
    with pytest.raises(RuntimeError, match="^Program compilation failed\ninstruction_budget "):
        compile_js(body.replace("N", str(exceeds)) + GOOD)


@pytest.mark.parametrize("text", [
    'const text = "[" + "{},".repeat(1 << 16) + "{}]"; const keep = []; for (;;) keep.push(JSON.parse(text));',
    'const text = JSON.stringify(Array.from({ length: 4096 }, (_, i) => [i, i]));'
    ' const keep = []; for (;;) keep.push(new Map(JSON.parse(text)));',
    '/(?:a|b)*c/.exec("ab".repeat(4 << 20));',
    'const keep = []; for (;;) keep.push("x".repeat(1 << 20) + keep.length);',
    'try { const keep = []; for (;;) keep.push(new Uint8Array(1 << 20)); } catch (e) {} program.core("c", {});',
], ids=["objects", "map", "regexp", "strings", "caught"])
def test_heap_exhaustion_is_memory_limit(compile_js, text):
    with pytest.raises(RuntimeError, match="^Program compilation failed\nmemory_limit program.js: "):
        compile_js(text)
    assert compile_js(GOOD).id


@pytest.mark.parametrize("text,path", [
    ('program.core("c", program.graph("g").node("a", "ECHO", { f: function () {}, keep: 1 }));',
     "node config must be JSON data: f is a function"),
    ('program.core("c", program.graph("g").node("a", "ECHO", { a: { b: [1, undefined] } }));',
     "node config must be JSON data: a.b\\[1\\] is undefined"),
    ('program.core("c", program.graph("g").channel("x", { default: { s: Symbol() } }));',
     "channel default must be JSON data: s is a symbol"),
    ('program.core("c", { nodes: { a: { type: "subgraph", config: { definition: { f() {} } } } } });',
     "core definition must be JSON data: nodes.a.config.definition.f is a function"),
    ('program.core("c", {}); program.run("c", [{ toJSON: () => ({ g: () => 1 }) }]);',
     "core input must be JSON data: \\[0\\].g is a function"),
    ('program.core("c", program.graph("g").node("a", "ECHO", () => 1));', "node config must be an object"),
    ('program.core("c", {}); program.output(undefined === 1 ? 1 : () => 1);', "program output must be JSON data$"),
    # A lone surrogate, which JSON text cannot carry: named by its path, shown as U+FFFD.
    ('program.core("c", program.graph("g").node("a", "ECHO", { say: ["ok", "x\\ud800"] }));',
     "node config must be JSON data: say\\[1\\] holds a lone surrogate, which JSON text cannot carry$"),
    ('program.core("c", {}); program.run("c", { deep: [1, { "k\\udc00": 2 }] });',
     "core input must be JSON data: the name of deep\\[1\\]\\.k\ufffd holds a lone surrogate"),
    ('program.core("c", program.graph("g").node("a\\ud800", "ECHO"));',
     "node name 'a\ufffd' holds a lone surrogate, which JSON text cannot carry$"),
    ('program.core("c", {}); program.output("\\udfff");', "program output must be JSON data: it holds a lone"),
])
def test_what_json_text_cannot_carry_is_refused_by_its_path(compile_js, text, path):
    with pytest.raises(RuntimeError, match=f"^Program compilation failed\nscript_error program.js:1:[0-9]+: TypeError: {path}"):
        compile_js(text)


def test_option_bags_may_leave_options_undefined(compile_js):
    bundle = compile_js("""program.core("c", program.graph("g").channel("x", { reducer: undefined, default: 1 })
        .node("a", "ECHO").route("a", "route_channel", { done: END }, { default: undefined, config: { channel: "x" } })
        .edge(START, "a"));""")
    definition = bundle.sealed_core_definitions[0]["definition"]
    assert definition["channels"]["x"] == {"default": 1}
    assert definition["conditional_edges"][0]["config"] == {"channel": "x"}


@pytest.mark.parametrize("text", [
    'throw new Error("m".repeat(30 << 20));',
    'throw { name: "N".repeat(1 << 20), message: "short" };',
    'program.core("c", program.graph("g").node("n".repeat(1 << 20), "no_such_type").chain(START, "n".repeat(1 << 20), END));',
])
def test_diagnostic_text_is_bounded(compile_js, text):
    with pytest.raises(RuntimeError) as caught:
        compile_js(text)
    message = str(caught.value)
    assert len(message) < 5 * 4096, len(message)
    assert re.search(r"\.\.\. \([0-9]+ bytes in all\)", message)


@pytest.mark.parametrize("length", [5000, 30_000_000])
def test_cut_script_error_counts_the_whole_text(compile_js, length):
    with pytest.raises(RuntimeError) as caught:
        compile_js(f'throw new Error("m".repeat({length}));')
    # "Error: " and the message: the size of the text before any cut.
    assert re.findall(r"\(([0-9]+) bytes in all\)", str(caught.value)) == [str(length + 7)]


# A lone surrogate in what a script throws reaches the error as U+FFFD.
@pytest.mark.parametrize("text,shown", [
    ('throw new Error("bad \\ud800 text");', ": Error: bad \ufffd text"),
    ('throw "\\udc00";', ": \ufffd"),
    ('throw { name: "N\\udbff", message: "m" };', ": N\ufffd: m"),
], ids=["message", "thrown-string", "name"])
def test_ill_formed_text_is_replaced_in_diagnostics(compile_js, text, shown):
    with pytest.raises(RuntimeError) as caught:
        compile_js(text)
    lines = str(caught.value).split("\n")
    assert lines[0] == "Program compilation failed" and lines[1].startswith("script_error program.js"), lines
    assert lines[1].endswith(shown), lines


# The kind of limit comes from the engine, never from the text of the error.
@pytest.mark.parametrize("text,code", [
    ('throw new RangeError("Maximum call stack size exceeded");', "script_error"),
    ('throw new Error("stack overflow (op=1, pc=2)");', "script_error"),
    ('throw "Maximum call stack size exceeded";', "script_error"),
    ('const f = () => f() + 1; throw { get message() { return f(); } };', "stack_limit"),
    ('const f = () => f() + 1; const e = new Error("x");'
     ' Object.defineProperty(e, "message", { get: f }); throw e;', "stack_limit"),
], ids=["range-error-text", "overflow-text", "thrown-text", "getter", "error-getter"])
def test_limit_kind_comes_from_the_engine(compile_js, text, code):
    with pytest.raises(RuntimeError, match=f"^Program compilation failed\n{code} program.js"):
        compile_js(text)


def test_compile_error_lists_a_bounded_number_of_findings(compile_js):
    with pytest.raises(RuntimeError) as caught:
        compile_js('const g = program.graph("g");'
                   ' for (let i = 0; i < 3000; i++) g.node("n" + i, "no_such_type").edge(START, "n" + i);'
                   ' program.core("c", g);')
    lines = str(caught.value).split("\n")
    assert len(lines) == 102 and len(str(caught.value)) < 64 << 10, len(lines)
    assert all(line.startswith("unknown_node_type cores.c.nodes.n") for line in lines[1:101])
    more = re.fullmatch(r"\.\.\. and ([0-9]+) more", lines[-1])
    assert more and int(more.group(1)) >= 2900, lines[-1]


def test_core_keeps_the_builder_as_passed(compile_js):
    bundle = compile_js('const g = program.graph("g").node("a", "ECHO").chain(START, "a", END);'
                        ' program.core("c", g); g.channel("x"); program.core("d", g); g.channel("y");'
                        ' program.run("c"); program.run("d");')
    cores = {core["name"]: core["definition"] for core in bundle.sealed_core_definitions}
    assert list(cores["c"]["channels"]) == [] and list(cores["d"]["channels"]) == ["x"]


# The declared data and the prelude's copies share the heap; the final text has room of its own.
@pytest.mark.parametrize("megabytes,code", [(10, None), (17, "output_limit"), (24, "output_limit")])
def test_output_limit_is_reachable(compile_js, megabytes, code):
    text = ('const g = program.graph("g"), names = [];'
            f' for (let i = 0; i < {megabytes}; i++) g.node(names[i] = "n" + i, "ECHO", {{ s: "x".repeat(1 << 20) }});'
            ' program.core("c", g.chain(START, ...names, END));')
    if code is None:
        assert compile_js(text).id
    else:
        with pytest.raises(RuntimeError, match=f"^Program compilation failed\n{code} program.js: "):
            compile_js(text)


def test_guarantee_counts_executables_inside_subgraphs(unique):
    loose = unique("loose")
    te.NodeFactory.register_type(loose, lambda name, config, ctx: te.GraphNode(name))
    snapshot = (te.ProgramRegistryBuilder()
                .add_registered_node(loose, "1.0.0", "sha256:loose",
                                     execution_guarantee=te.ExecutionGuarantee.Unmanaged)
                .build())
    compiler = te.ProgramCompiler(snapshot)

    def guarantee(definition):
        text = f"program.core('c', {json.dumps(definition)});"
        return compiler.compile(te.ProgramSource.from_javascript("p.js", text)).execution_guarantee

    def wrap(inner):
        return {"nodes": {"s": {"type": "subgraph", "config": {"definition": inner}}},
                "edges": [{"from": "__start__", "to": "s"}, {"from": "s", "to": "__end__"}]}

    direct = {"nodes": {"a": {"type": loose}},
              "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}
    empty = {"nodes": {}, "edges": [{"from": "__start__", "to": "__end__"}]}
    assert guarantee(empty) == te.ExecutionGuarantee.Strict
    assert guarantee(direct) == te.ExecutionGuarantee.Unmanaged
    assert guarantee(wrap(direct)) == te.ExecutionGuarantee.Unmanaged
    assert guarantee(wrap(wrap(direct))) == te.ExecutionGuarantee.Unmanaged
    assert guarantee(wrap(empty)) == te.ExecutionGuarantee.Strict


def test_host_objects_are_absent(compile_js):
    bundle = compile_js("""
        const probe = {};
        for (const name of ["require", "std", "os", "Date", "print", "console", "setTimeout", "scriptArgs"])
          probe[name] = typeof globalThis[name];
        probe.random = typeof Math.random;
        probe.dynamicImport = typeof import("./other.js");
        program.core("c", program.graph("g").node("a", "ECHO", { probe }).chain(START, "a", END));""")
    probe = bundle.sealed_core_definitions[0]["definition"]["nodes"]["a"]["config"]["probe"]
    assert probe.pop("dynamicImport") == "object"  # a promise that never loads anything
    assert set(probe.values()) == {"undefined"}


@pytest.mark.parametrize("text,error", [
    ('import x from "./other.js";', "syntax_error"),
    ('require("fs");', "script_error program.js:1:.*require"),
    ('std.loadFile("/etc/passwd");', "script_error program.js:1:.*std"),
])
def test_loading_anything_fails(compile_js, text, error):
    with pytest.raises(RuntimeError, match=f"^Program compilation failed\n{error}"):
        compile_js(text)


@pytest.mark.parametrize("text,code", [
    ("", "no_cores"),
    ('program.core("a", {nodes: {}}); program.core("b", {nodes: {}});', "empty_plan"),
    ('program.core("a", program.graph("g").node("n", "ECHO").chain(START, "n", END)); program.run("zzz");',
     "unknown_core"),
    ('program.output(program.previous);', "invalid_reference"),
    ('program.core("s", program.graph("g").node("n", "subgraph").chain(START, "n", END));', "invalid_node_config"),
])
def test_plan_and_program_findings(compile_js, text, code):
    with pytest.raises(RuntimeError, match=f"\n{code} "):
        compile_js(text)


def test_warnings_stay_in_the_bundle(compile_js):
    bundle = compile_js("""program.core("c", program.graph("g").node("a", "ECHO").node("lost", "ECHO")
                                                  .chain(START, "a", END));""")
    codes = [d["code"] for d in bundle.diagnostics]
    assert "graph_E7" in codes
    assert list(bundle.diagnostics[0]) == ["code", "message", "witness"]
    bundle.diagnostics.clear()
    assert bundle.diagnostics


def test_compiler_arguments(snapshot):
    source = te.ProgramSource.from_javascript("p.js", 'program.core("c", {nodes: {}, edges: [{from: START, to: END}]});')
    default, named = te.ProgramCompiler(snapshot), te.ProgramCompiler(snapshot, "tarvello-python-program/v1")
    assert default.compile(source, None).id == named.compile(source, te.ProgramRunBudget()).id
    assert te.ProgramCompiler(snapshot, "other/v2").compile(source).id != default.compile(source).id
    with pytest.raises(RuntimeError):
        default.compile(source, {"wall_time_ms": 5})
    with pytest.raises(RuntimeError):
        default.compile(None)
    with pytest.raises(RuntimeError):
        te.ProgramCompiler(None)
    with pytest.raises(TypeError):
        default.compile("program text")


def test_canonical_json_source_compiles_like_javascript(compile_js, snapshot, echo_type):
    bundle = compile_js('program.core("c", program.graph("g").node("a", "ECHO").chain(START, "a", END));')
    definition = bundle.sealed_core_definitions[0]["definition"]
    document = {"program": {"cores": [{"name": "c", "definition": definition}], "plan": []}}
    record = {"format": "tarvello.program_source/1", "kind": "canonical_json", "source_id": "c.json",
              "document": document, "source_hash": ""}
    with pytest.raises(ValueError, match="source_hash"):
        te.ProgramSource.parse(canonical_text(record))
    import hashlib
    record["source_hash"] = "sha256:" + hashlib.sha256(
        canonical_text({"kind": "canonical_json", "document": document}).encode()).hexdigest()
    source = te.ProgramSource.parse(canonical_text(record))
    assert source.kind == te.ProgramSourceKind.CanonicalJson
    compiled = te.ProgramCompiler(snapshot).compile(source)
    assert compiled.sealed_core_definitions == bundle.sealed_core_definitions


def test_authoring_manifest():
    manifest = te.javascript_authoring_capability_manifest()
    assert manifest["engine"]["name"] == "quickjs-ng"
    assert re.fullmatch(r"sha256:[0-9a-f]{64}", manifest["engine"]["build_digest"])
    assert {"program", "START", "END"} == set(manifest["globals"])
    assert manifest is not te.javascript_authoring_capability_manifest()
    assert te.javascript_authoring_capability_manifest.__doc__.startswith(
        "javascript_authoring_capability_manifest() -> object\n\n"
        "Return the installed QuickJS graph-builder and command vocabulary.")
