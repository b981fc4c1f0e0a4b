#pragma once
// A program source: JavaScript text, or a program already in its canonical
// JSON form, with the id its author gave it and the hash of its content.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base/json.h"
#include "engine/program/program_types.h"

namespace tarvello::program {

// A module the program imports, pinned by the hash of its text.
struct ImportRef {
  std::string specifier;
  std::string source_hash;
};

// Maps a line of the compiled text back to a line of an authored file.
struct SourceMapEntry {
  std::uint32_t generated_line = 0;
  std::string original_source_id;
  std::uint32_t original_line = 0;
};

// The text of an imported module, sealed into the source.
struct SealedJavaScriptModule {
  std::string specifier;
  std::string text;
};

class ProgramSource {
 public:
  // std::invalid_argument when the id or the text is not valid UTF-8, or the
  // id is empty.
  static ProgramSource from_javascript(std::string source_id, std::string source_text, std::vector<ImportRef> imports,
                                       std::vector<SourceMapEntry> source_map,
                                       std::vector<SealedJavaScriptModule> modules);
  // `program` is a program document: {"cores": {...}, "plan": [...]}.
  static ProgramSource from_canonical_json(std::string source_id, json program);
  static ProgramSource parse(std::string_view text);

  SourceKind kind() const noexcept { return kind_; }
  const std::string& source_id() const noexcept { return source_id_; }
  const std::string& source_hash() const noexcept { return source_hash_; }
  const json& document() const noexcept { return *document_; }
  std::string serialize_canonical() const;

  // The JavaScript text (empty for other kinds).
  std::string javascript_text() const;
  // The same, shared with the source rather than copied (null for other
  // kinds): a large script is handed over as it is.
  std::shared_ptr<const std::string> shared_javascript_text() const;

 private:
  ProgramSource(SourceKind kind, std::string source_id, json document);
  SourceKind kind_;
  std::string source_id_;
  // Never changed once made: copies of a source (each compile takes one)
  // share it, so a copy costs the same whatever the size of the script.
  std::shared_ptr<const json> document_;
  std::string source_hash_;
};

}  // namespace tarvello::program
