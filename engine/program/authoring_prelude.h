/*
 * Turns a script's calls into two lists: named graph definitions, and an ordered plan of
 * `run_core` and `output` steps. Both lists live in one closure; `core`, `run` and `output` append
 * to them, and the collector hands over the lists themselves, so it has to be called once the
 * script has finished. A `Graph` builder gathers channels, nodes and edges, and reaches the lists
 * only when passed to `core`, which returns the name that `run` takes. Arguments are checked as
 * each call is made, so a bad one throws a TypeError there, before its entry is appended.
 */
#pragma once
// The authoring vocabulary, evaluated in each script's realm before the
// script. Its completion value is the collector the host calls afterwards; the
// script never sees the collector, only the frozen `program` object and the
// START / END names. Every value that enters a core or the plan is copied as
// JSON data, so nothing of the script's own objects leaves the realm.
namespace tarvello::program {

// The text must stay one expression and may not contain the raw string's closing delimiter. In
// `data`, `pathOf` climbs from holder to holder: for a core input `{a: [1, undefined]}` it
// collects `[1]`, then `.a`, reverses them and drops the leading dot, giving "core input must be
// JSON data: a[1] is undefined". `take` marks a builder shared, so a changing method has to go
// through `#own()`; writing to `#definition` directly would alter a core already declared. After
// `core("a", g)`, `g.node(...)` works on a fresh copy and "a" keeps its old nodes. `chain("x",
// "y", "z")` adds x to y, then y to z.
inline constexpr const char* kAuthoringPrelude = R"JS((() => {
  "use strict";
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const isArray = Array.isArray;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const START = "__start__";
  const END = "__end__";
  const INPUT = freeze({ $program: "input" });
  const PREVIOUS = freeze({ $program: "previous" });
  const cores = [];
  const coreNames = new Set();
  const plan = [];

  const fail = (message) => { throw new TypeError(message); };
  // JSON text cannot carry a lone surrogate: a text holding one is refused
  // where it enters, by its name or path (a diagnostic shows it as U+FFFD).
  const wellFormed = Function.prototype.call.bind(String.prototype.isWellFormed);
  const lone = "holds a lone surrogate, which JSON text cannot carry";
  const text = (value, what) =>
    typeof value !== "string" || value.length === 0 ? fail(`${what} must be a non-empty string`)
      : wellFormed(value) ? value : fail(`${what} '${value}' ${lone}`);
  const isObject = (value) => value !== null && typeof value === "object" && !isArray(value);
  // JSON text would drop a function, undefined or a symbol inside an object,
  // and make null of one inside an array: each is refused instead, by its
  // path. The replacer sees every value after toJSON, each holder before its
  // members; it notes only where each object sits (a primitive costs it
  // nothing), and the path is spelled out only for a refusal.
  const data = (value, what) => {
    const places = new Map();
    const pathOf = (holder, key) => {
      const steps = [];
      for (let at = [holder, key]; places.has(at[0]); at = places.get(at[0]))
        steps.push(isArray(at[0]) ? `[${at[1]}]` : `.${at[1]}`);
      return steps.reverse().join("").replace(/^\./, "");
    };
    const replacer = function (key, member) {
      const kind = typeof member;
      if (!wellFormed(key)) fail(`${what} must be JSON data: the name of ${pathOf(this, key)} ${lone}`);
      if (kind === "object") {
        if (member !== null) places.set(member, [this, key]);
      } else if (kind === "string") {
        if (!wellFormed(member)) fail(`${what} must be JSON data: ${places.has(this) ? pathOf(this, key) : "it"} ${lone}`);
      } else if (kind === "function" || kind === "undefined" || kind === "symbol") {
        if (!places.has(this)) fail(`${what} must be JSON data`);
        fail(`${what} must be JSON data: ${pathOf(this, key)} is ${kind === "undefined" ? "undefined" : `a ${kind}`}`);
      }
      return member;
    };
    return parse(stringify(value, replacer));
  };
  const object = (value, what) => (isObject(value) ? data(value, what) : fail(`${what} must be an object`));
  // Option bags are read, not copied: only the data in them is.
  const options = (value, what) => (isObject(value) ? value : fail(`${what} must be an object`));

  // core() takes a builder's definition as it is, without a copy (the data in
  // it is the prelude's own copy already); the builder copies it before its
  // next change, so the core keeps what the builder held when it was passed.
  let take;
  class Graph {
    #definition;
    #shared = false;
    static {
      take = (graph) => {
        graph.#shared = true;
        return graph.#definition;
      };
    }
    #own() {
      if (this.#shared) {
        this.#definition = parse(stringify(this.#definition));
        this.#shared = false;
      }
      return this.#definition;
    }
    constructor(name) {
      this.#definition = { name: text(name, "graph name"), channels: {}, nodes: {}, edges: [], conditional_edges: [] };
    }
    channel(name, spec = {}) {
      const entry = {};
      const { reducer, default: initial } = options(spec, "channel spec");
      if (reducer !== undefined) entry.reducer = text(reducer, "reducer name");
      if (initial !== undefined) entry.default = data(initial, "channel default");
      this.#own().channels[text(name, "channel name")] = entry;
      return this;
    }
    node(name, type, config) {
      text(name, "node name");
      if (Object.prototype.hasOwnProperty.call(this.#definition.nodes, name)) fail(`node '${name}' is declared twice`);
      const entry = { type: text(type, "node type") };
      if (config !== undefined) entry.config = object(config, "node config");
      this.#own().nodes[name] = entry;
      return this;
    }
    edge(from, to) {
      const sources = isArray(from) ? from.map((s) => text(s, "edge source")) : text(from, "edge source");
      this.#own().edges.push({ from: sources, to: text(to, "edge target") });
      return this;
    }
    chain(...names) {
      for (let i = 1; i < names.length; i++) this.edge(names[i - 1], names[i]);
      return this;
    }
    route(from, condition, routes, routeOptions = {}) {
      const edge = { from: text(from, "route source"), condition: text(condition, "condition name"),
                     routes: object(routes, "routes") };
      const { default: fallback, config } = options(routeOptions, "route options");
      if (fallback !== undefined) edge.default = text(fallback, "default route");
      if (config !== undefined) edge.config = object(config, "route config");
      this.#own().conditional_edges.push(edge);
      return this;
    }
    definition() { return parse(stringify(this.#definition)); }
  }

  const core = (name, graph) => {
    text(name, "core name");
    if (coreNames.has(name)) fail(`core '${name}' is declared twice`);
    const definition = graph instanceof Graph ? take(graph) : object(graph, "core definition");
    coreNames.add(name);
    cores.push({ name, definition });
    return name;
  };
  const run = (coreName, input = INPUT) => {
    plan.push({ op: "run_core", core: text(coreName, "core name"), input: data(input, "core input") });
  };
  const output = (value = PREVIOUS) => { plan.push({ op: "output", value: data(value, "program output") }); };

  const program = freeze({
    graph: (name) => new Graph(name), core, run, output, input: INPUT, previous: PREVIOUS, START, END,
  });
  for (const [name, value] of [["program", program], ["START", START], ["END", END]])
    defineProperty(globalThis, name, { value, writable: false, enumerable: false, configurable: false });
  // Compilation is deterministic: the same text gives the same bundle.
  delete Math.random;

  return () => ({ cores, plan });
})())JS";

}  // namespace tarvello::program
