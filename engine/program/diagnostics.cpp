#include "engine/program/diagnostics.h"

#include "engine/core/canonical/canonical_json.h"
#include "engine/program/program_types.h"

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

json to_json(const ProgramDiagnostic& d) {
  return json{{"code", d.code},
              {"severity", d.severity},
              {"location", d.location},
              {"message", d.message},
              {"witness", d.witness}};
}

ProgramDiagnostic program_diagnostic_from(const json& v) {
  const char* r = "program diagnostic";
  return ProgramDiagnostic{text_member(v, r, "code"), text_member(v, r, "severity"), text_member(v, r, "location"),
                           text_member(v, r, "message"), member(v, r, "witness")};
}

ProgramCompileError::ProgramCompileError(std::vector<ProgramDiagnostic> diagnostics)
    : std::runtime_error(summary(diagnostics)), diagnostics_(std::move(diagnostics)) {}

}  // namespace tarvello::program
