// Graph validation and topology upgrade.
#include "module/common.h"

#include "bindings/engine/engine_topic.h"
#include "bindings/node/node_adapters.h"
#include "engine/core/graph/compiler.h"
#include "engine/core/graph/validator.h"

namespace tarvello::pybind {

using graph::Diagnostic;
using graph::ValidationReport;

void bind_validation(py::module_& m) {
  // No constructor is bound, so Python code only receives these from a report and cannot make one.
  // The bound fields are read-only, and witness is converted from JSON on each read.
  py::class_<Diagnostic>(m, "Diagnostic", "One thing the validator found.")
      .def_readonly("code", &Diagnostic::code, "Catalog code, E3..E11 \u2014 see docs/dsl \u00a75.")
      .def_readonly("severity", &Diagnostic::severity, "\"error\" | \"warning\"")
      .def_readonly("path", &Diagnostic::path, "Where in the definition, JSON-path-ish.")
      .def_readonly("message", &Diagnostic::message, "Human-readable and self-contained.")
      .def_property_readonly(
          "witness", [](const Diagnostic& self) { return json_to_python(self.witness); },
          "A machine-readable counterexample \u2014 the thing that is actually wrong, not a description of it.")
      .def("__repr__", [](const Diagnostic& self) {
        // With severity "error", code "E4", path "edges[0]" and message "m" this gives "<error E4
        // edges[0]: m>".
        return "<" + self.severity + " " + self.code + " " + self.path + ": " + self.message + ">";
      });

  // errors() and warnings() yield pointers to diagnostics held elsewhere. Copying the pointed-to
  // values gives Python elements that own their data, so they stay valid after the report is gone,
  // unlike the elements of the diagnostics property.
  auto copies = [](const std::vector<const Diagnostic*>& found) {
    std::vector<Diagnostic> out;
    out.reserve(found.size());
    for (const Diagnostic* d : found) out.push_back(*d);
    return out;
  };
  py::class_<ValidationReport>(m, "ValidationReport",
                               "What the validator found. Errors will make compile() throw; warnings will not, and "
                               "are worth reading anyway.")
      .def("has_errors", &ValidationReport::has_errors)
      .def_property_readonly("diagnostics",
                             [](py::object self) {
                               // Each element is a view into this report and keeps it alive.
                               auto& report = self.cast<ValidationReport&>();
                               py::list out;
                               // The loop variable must be a reference: its address is handed to
                               // Python below, and the address of a per-iteration copy would
                               // dangle as soon as the iteration ended.
                               for (Diagnostic& d : report.diagnostics)
                                 out.append(py::cast(&d, py::return_value_policy::reference_internal, self));
                               return out;
                             })
      .def(
          "errors", [copies](const ValidationReport& self) { return copies(self.errors()); },
          "The diagnostics that are errors.")
      .def("warnings", [copies](const ValidationReport& self) { return copies(self.warnings()); })
      .def("summary", &ValidationReport::summary, "Every diagnostic, as one block of text.")
      .def(
          "__bool__", [](const ValidationReport& self) { return !self.has_errors(); },
          "True when the graph is clean, so ``if not validate(defn): ...`` reads the way you would say it.");

  // Validation works on a compiled graph, so the definition is converted and compiled first.
  // Nothing is caught here: whatever the conversion or the compile throws reaches Python as an
  // exception, not as an entry in the report.
  m.def(
      "validate",
      [](py::handle definition, py::handle ctx) {
        // With the context compile() would get, the tools nodes name are looked up in it.
        std::optional<graph::NodeContext> given;
        if (!ctx.is_none()) {
          // This copies the context, so replacing the tools on the next line leaves the caller's
          // own context object as it was. A context without _pytools keeps the tools it was copied
          // with.
          given = ctx.cast<const graph::NodeContext&>();
          if (py::hasattr(ctx, "_pytools")) given->tools = graph::ToolSet(tools_from_python(ctx.attr("_pytools")));
        }
        graph::NodeContext none;
        // The compiler needs some context and gets a default one when ctx is None, but the
        // validator gets a null pointer then. That lets it tell a missing context from one that
        // was given and names no tools.
        graph::CompiledGraph compiled =
            graph::GraphCompiler::compile(python_to_json(definition), given ? *given : none);
        return graph::GraphValidator::validate(compiled, given ? &*given : nullptr);
      },
      "definition"_a, "ctx"_a = py::none(),
      "Check a graph definition and hand back the report \u2014 dangling edges, unreachable nodes, dead barriers "
      "\u2014 instead of finding out when compile() throws.\n\n    report = tv.validate(definition)\n    if "
      "report.has_errors():\n        print(report.summary())\n");
  m.def(
      "upgrade_topology",
      [](py::handle definition) {
        // Converts to JSON, upgrades and converts back. No context is taken and the result is not
        // validated here; pass it to validate() for that.
        return json_to_python(graph::GraphCompiler::upgrade_to_latest(python_to_json(definition)));
      },
      "definition"_a,
      "Return a lossless strict-schema upgrade of a legacy graph definition. Ignored legacy fields are preserved "
      "as x-upgraded-* annotations.");
}

}  // namespace tarvello::pybind
