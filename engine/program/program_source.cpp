/*
 * Wraps a program's source, either JavaScript text or a canonical JSON program, as one JSON
 * document with a hash. The two factories check their input and build the document, and the
 * constructor hashes the kind together with it. Parsing takes a stored record apart, builds the
 * source through the same constructor, and compares the hash and the whole text with what was
 * read. The document is shared and constant, so the script's text can be handed out without a
 * copy.
 */
#include "engine/program/program_source.h"

#include <stdexcept>

#include "engine/core/canonical/canonical_json.h"
#include "engine/program/record_text.h"

namespace tarvello::program {
namespace {

constexpr const char* kSourceFormat = "tarvello.program_source/1";

void require_utf8(const std::string& text, const char* what) {
  if (!canonical::is_utf8(text)) throw std::invalid_argument(std::string(what) + " is not valid UTF-8");
}

// Emptiness is tested first to get its own message, since an empty text would pass as valid UTF-8.
void require_id(const std::string& source_id) {
  if (source_id.empty()) throw std::invalid_argument("program source id is empty");
  require_utf8(source_id, "program source id");
}

}  // namespace

// The kind and document are set in the initializer list because the hash in the body reads both.
ProgramSource::ProgramSource(SourceKind kind, std::string source_id, json document)
    : kind_(kind), source_id_(std::move(source_id)), document_(std::make_shared<const json>(std::move(document))) {
  // The hash covers what compiles, not the id: one text under two ids
  // compiles to the same cores.
  source_hash_ = canonical::digest_of(json{{"kind", to_string(kind_)}, {"document", *document_}});
}

ProgramSource ProgramSource::from_javascript(std::string source_id, std::string source_text,
                                             std::vector<ImportRef> imports, std::vector<SourceMapEntry> source_map,
                                             std::vector<SealedJavaScriptModule> modules) {
  // Both checks come before the strings are moved into the document and the source.
  require_id(source_id);
  require_utf8(source_text, "program text");
  json doc{{"language", "javascript"}, {"text", std::move(source_text)}};
  // Starts as an array so that an empty list is stored as [] and not as null, which would give a
  // different document and hash. The same holds for the two lists below.
  json imports_json = json::array();
  for (auto& i : imports) imports_json.push_back({{"specifier", i.specifier}, {"source_hash", i.source_hash}});
  json map_json = json::array();
  for (auto& e : source_map)
    map_json.push_back({{"generated_line", e.generated_line},
                        {"original_source_id", e.original_source_id},
                        {"original_line", e.original_line}});
  json modules_json = json::array();
  for (auto& mod : modules) {
    require_utf8(mod.text, "sealed module text");
    modules_json.push_back({{"specifier", mod.specifier}, {"text", mod.text}});
  }
  doc["imports"] = std::move(imports_json);
  doc["source_map"] = std::move(map_json);
  doc["modules"] = std::move(modules_json);
  return ProgramSource(SourceKind::JavaScript, std::move(source_id), std::move(doc));
}

// The program is wrapped under "program" and its shape is not examined here; just the id is
// checked.
ProgramSource ProgramSource::from_canonical_json(std::string source_id, json program) {
  require_id(source_id);
  return ProgramSource(SourceKind::CanonicalJson, std::move(source_id), json{{"program", std::move(program)}});
}

ProgramSource ProgramSource::parse(std::string_view text) {
  json v = parse_record_text(text, kSourceFormat);
  SourceKind kind = source_kind_from(text_member(v, kSourceFormat, "kind"));
  std::string id = text_member(v, kSourceFormat, "source_id");
  require_id(id);
  const json& doc = member(v, kSourceFormat, "document");
  if (!doc.is_object()) throw std::invalid_argument(std::string(kSourceFormat) + ": 'document' is not an object");
  // The two text accessors read "text" without testing it, so a JavaScript document must have it
  // as a string before a source is built.
  if (kind == SourceKind::JavaScript) {
    const json& t = member(doc, kSourceFormat, "text");
    if (!t.is_string()) throw std::invalid_argument(std::string(kSourceFormat) + ": 'text' is not a text");
  }
  ProgramSource source(kind, std::move(id), doc);
  // The hash was just recomputed from the document, so a stored one that belongs to other content
  // shows up here. Comparing the whole text afterwards also covers members that the steps above do
  // not look at.
  expect_same(text_member(v, kSourceFormat, "source_hash"), source.source_hash_, kSourceFormat, "source_hash");
  expect_written_back(text, source.serialize_canonical(), kSourceFormat);
  return source;
}

std::string ProgramSource::serialize_canonical() const {
  return canonical::write(json{{"format", kSourceFormat},
                               {"kind", to_string(kind_)},
                               {"source_id", source_id_},
                               {"source_hash", source_hash_},
                               {"document", *document_}});
}

// Returns a copy. An empty result can mean a canonical JSON source or an empty script, so check
// the kind to tell them apart.
std::string ProgramSource::javascript_text() const {
  if (kind_ != SourceKind::JavaScript) return {};
  return document_->at("text").get<std::string>();
}

// Null for a canonical JSON source. Otherwise the pointer keeps the whole document alive, even
// after this ProgramSource is gone.
std::shared_ptr<const std::string> ProgramSource::shared_javascript_text() const {
  if (kind_ != SourceKind::JavaScript) return nullptr;
  // Owned with the document, pointing at its text.
  return std::shared_ptr<const std::string>(document_, &document_->at("text").get_ref<const std::string&>());
}

}  // namespace tarvello::program
