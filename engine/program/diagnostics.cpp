#include "engine/program/diagnostics.h"

#include "engine/core/canonical/canonical_json.h"
#include "engine/program/record_text.h"

namespace tarvello::program {
namespace {

std::string summary(const std::vector<ProgramDiagnostic>& diagnostics) {
  std::string text = "Program compilation failed";
  for (const auto& d : diagnostics) text += "\n" + d.code + " " + d.location + ": " + d.message;
  return text;
}

}  // namespace

std::string bounded_diagnostic_text(std::string text) {
  if (text.size() <= kDiagnosticTextLimit) return text;
  std::string all = std::to_string(text.size());
  text.resize(canonical::utf8_prefix(text, kDiagnosticTextLimit).size());
  return text + "... (" + all + " bytes in all)";
}

ProgramDiagnostic bounded(ProgramDiagnostic d) {
  d.location = bounded_diagnostic_text(std::move(d.location));
  d.message = bounded_diagnostic_text(std::move(d.message));
  return d;
}

json to_json(const ProgramDiagnostic& d) { return table_json(d); }

ProgramDiagnostic program_diagnostic_from(const json& v) { return table_from<ProgramDiagnostic>(v); }

ProgramCompileError::ProgramCompileError(std::vector<ProgramDiagnostic> diagnostics)
    : std::runtime_error(summary(diagnostics)), diagnostics_(std::move(diagnostics)) {}

}  // namespace tarvello::program
