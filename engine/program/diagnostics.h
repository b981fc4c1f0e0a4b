#pragma once
// What the program compiler reports: findings with a code, a severity, the
// place they refer to, a message and the offending piece (witness). Any
// finding of severity "error" makes compilation fail with ProgramCompileError.
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/json.h"

namespace tarvello::program {

struct ProgramDiagnostic {
  std::string code;
  std::string severity;  // "error" or "warning"
  std::string location;  // "<source id>:<line>:<column>" or a path into the program document
  std::string message;
  json witness;
};

json to_json(const ProgramDiagnostic& d);
ProgramDiagnostic program_diagnostic_from(const json& value);

class ProgramCompileError : public std::runtime_error {
 public:
  explicit ProgramCompileError(std::vector<ProgramDiagnostic> diagnostics);
  const std::vector<ProgramDiagnostic>& diagnostics() const noexcept { return diagnostics_; }

 private:
  std::vector<ProgramDiagnostic> diagnostics_;
};

}  // namespace tarvello::program
