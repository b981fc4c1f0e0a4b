#include "engine/postgres/pg_statements.h"

#include <algorithm>
#include <cstdio>

namespace tarvello::postgres {
namespace {

// Statements kept per session; past them, a new text goes as text. The
// stores' texts are few; the server keeps a parsed statement per name.
constexpr std::size_t kMostStatements = 256;

// A name for the text, the same in every session (a pooler that hands one
// server session to several clients sees one text under one name): its
// 64-bit FNV-1a hash.
std::string name_of(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "tarvello_%016llx", static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace

void PreparedStatements::begin(bool in_transaction) noexcept {
  in_transaction_ = in_transaction;
  // Outside a transaction, another hand may have emptied the session since
  // the last call: nothing is known until the server has run a name again.
  if (!in_transaction) trusted_from_ = kNothing;
}

PreparedStatements::Use PreparedStatements::use(const sql::Statement& statement) {
  // A statement without values (BEGIN, COMMIT, DDL) is cheap to parse, or
  // runs once.
  if (statement.values.empty()) return {};
  if (auto it = by_text_.find(statement.text); it != by_text_.end()) {
    const Entry& entry = it->second;
    if (!entry.acknowledged || !in_transaction_ || entry.order >= trusted_from_) return {entry.name, false};
    return {};  // a transaction that fails on a lost name could not be repeated
  }
  if (by_text_.size() >= kMostStatements) return {};
  std::string name = name_of(statement.text);
  if (text_of_name_.count(name)) return {};  // another text under the same name
  auto [it, made] = by_text_.emplace(statement.text, Entry{name, next_++, false});
  text_of_name_.emplace(name, &it->first);
  parsing_.push_back(&it->first);
  return {std::move(name), true};
}

void PreparedStatements::parsed(const std::string& text) {
  auto it = by_text_.find(text);
  if (it == by_text_.end()) return;
  it->second.acknowledged = true;
  trusted_from_ = std::min(trusted_from_, it->second.order);
}

void PreparedStatements::ran(const std::string& text) {
  auto it = by_text_.find(text);
  if (it != by_text_.end() && it->second.acknowledged) trusted_from_ = std::min(trusted_from_, it->second.order);
}

void PreparedStatements::end() noexcept {
  for (const std::string* text : parsing_) {
    auto it = by_text_.find(*text);
    if (it == by_text_.end() || it->second.acknowledged) continue;
    text_of_name_.erase(it->second.name);
    by_text_.erase(it);
  }
  parsing_.clear();
}

void PreparedStatements::forget_all() noexcept {
  start_over();
  unsettled_ = true;
}

void PreparedStatements::start_over() noexcept {
  by_text_.clear();
  text_of_name_.clear();
  parsing_.clear();
  trusted_from_ = kNothing;
  unsettled_ = false;
}

}  // namespace tarvello::postgres
