/*
 * Makes the text of compile findings fit to report, converts findings to and from JSON, and builds
 * the error that carries them. Text is repaired to well-formed UTF-8 before it is measured and
 * cut, so the limit applies to the repaired bytes. The JSON forms follow the field table declared
 * in the header. The error's summary joins texts as it gets them, so findings must pass through
 * bounded() beforehand to keep it short.
 */
#include "engine/program/diagnostics.h"

#include <algorithm>
#include <string_view>

#include "engine/core/canonical/canonical_json.h"
#include "engine/program/record_text.h"

namespace tarvello::program {
namespace {

std::string summary(const std::vector<ProgramDiagnostic>& diagnostics) {
  std::string text = "Program compilation failed";
  std::size_t shown = std::min(diagnostics.size(), kDiagnosticLinesShown);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& d = diagnostics[i];
    text += "\n" + d.code + " " + d.location + ": " + d.message;
  }
  // With 250 findings and 100 shown, this adds "... and 150 more".
  if (shown < diagnostics.size()) text += "\n... and " + std::to_string(diagnostics.size() - shown) + " more";
  return text;
}

// The length of the well-formed UTF-8 sequence at text[at], or 0.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
  // A position past the end reads as 0, which is no continuation byte, so a sequence cut off by
  // the end yields 0.
  auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  unsigned char b0 = byte(at);
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(i) >= lo && byte(i) <= hi; };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;  // no overlong form, no surrogate
    return cont(at + 1, lo, hi) && cont(at + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs 90 or more to rule out overlong forms; F4 stops at 8F because U+10FFFF is the last
    // code point.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(at + 1, lo, hi) && cont(at + 2) && cont(at + 3) ? 4 : 0;
  }
  return 0;
}

// A script's text may hold lone surrogates (the engine writes each as the
// three bytes of its code point): each becomes U+FFFD, as does any other
// byte that starts no well-formed sequence.
std::string well_formed(std::string text) {
  if (canonical::is_utf8(text)) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (std::size_t n = utf8_sequence_at(text, at)) {
      out.append(text, at, n);
      at += n;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // ED A0 80 (U+D800) is skipped whole and gives one U+FFFD, not three.
    bool surrogate = static_cast<unsigned char>(text[at]) == 0xED && at + 2 < text.size() &&
                     (static_cast<unsigned char>(text[at + 1]) & 0xE0) == 0xA0 &&
                     (static_cast<unsigned char>(text[at + 2]) & 0xC0) == 0x80;
    at += surrogate ? 3 : 1;
  }
  return out;
}

}  // namespace

std::string bounded_diagnostic_text(std::string text) {
  text = well_formed(std::move(text));
  if (text.size() <= kDiagnosticTextLimit) return text;
  // Taken before the cut: 5000 ASCII bytes become 4096 plus "... (5000 bytes in all)". The suffix
  // exceeds the limit, so a second pass would cut again and report 4119.
  std::string all = std::to_string(text.size());
  text.resize(canonical::utf8_prefix(text, kDiagnosticTextLimit).size());
  return text + "... (" + all + " bytes in all)";
}

// The code and witness pass through unbounded.
ProgramDiagnostic bounded(ProgramDiagnostic d) {
  d.location = bounded_diagnostic_text(std::move(d.location));
  d.message = bounded_diagnostic_text(std::move(d.message));
  return d;
}

json to_json(const ProgramDiagnostic& d) { return table_json(d); }

ProgramDiagnostic program_diagnostic_from(const json& v) { return table_from<ProgramDiagnostic>(v); }

// The base is initialised first, so the summary reads the list before it is moved.
ProgramCompileError::ProgramCompileError(std::vector<ProgramDiagnostic> diagnostics)
    : std::runtime_error(summary(diagnostics)), diagnostics_(std::move(diagnostics)) {}

}  // namespace tarvello::program
