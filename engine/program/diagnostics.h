#pragma once
// What the program compiler reports: findings with a code, a severity, the
// place they refer to, a message and the offending piece (witness). Any
// finding of severity "error" makes compilation fail with ProgramCompileError.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/base/json.h"
#include "engine/core/canonical/record_table.h"

namespace tarvello::program {

struct ProgramDiagnostic {
  std::string code;
  std::string severity;  // "error" or "warning"
  std::string location;  // "<source id>:<line>:<column>" or a path into the program document
  std::string message;
  json witness;
};

// The most bytes of one text a diagnostic carries (its location, its message,
// a script error's name and message). What a script throws, and the names it
// gives, are its own choice and may be megabytes long.
inline constexpr std::size_t kDiagnosticTextLimit = 4096;

// The most findings a compile error's text lists; "... and N more" counts the
// rest (the error still holds them all).
inline constexpr std::size_t kDiagnosticLinesShown = 100;

// text itself, well-formed (each ill-formed sequence, such as a lone
// surrogate, as U+FFFD), when it fits the limit; else its head, cut at a
// UTF-8 character boundary, and "... (N bytes in all)".
std::string bounded_diagnostic_text(std::string text);

// The diagnostic with its location and message bounded.
ProgramDiagnostic bounded(ProgramDiagnostic d);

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

namespace tarvello::canonical {

template <>
struct RecordTable<program::ProgramDiagnostic> {
  using D = program::ProgramDiagnostic;
  static constexpr const char* what = "program diagnostic";
  static constexpr auto fields =
      std::make_tuple(field("code", &D::code), field("severity", &D::severity), field("location", &D::location),
                      field("message", &D::message), field("witness", &D::witness));
};

}  // namespace tarvello::canonical
