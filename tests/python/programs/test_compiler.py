"""JavaScript programs compile in a sandbox into bundles of sealed graph
definitions; compile errors list every diagnostic."""
import json
import re

import pytest

import tarvello_engine as te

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
        te.ProgramBundle.parse(json.dumps(record))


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
        te.ProgramSource.parse(json.dumps(record))
    import hashlib
    canonical = json.dumps({"kind": "canonical_json", "document": document}, sort_keys=True,
                           separators=(",", ":"), ensure_ascii=False)
    record["source_hash"] = "sha256:" + hashlib.sha256(canonical.encode()).hexdigest()
    source = te.ProgramSource.parse(json.dumps(record))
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
