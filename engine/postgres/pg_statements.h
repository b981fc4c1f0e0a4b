#pragma once
// The statements one PostgreSQL session keeps parsed (protocol-level
// prepared statements): a statement with values is parsed and planned by the
// server once per session, and later sent by name with its values alone.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/sql/statement.h"

namespace tarvello::postgres {

// Lives and dies with its session: a new session (reconnect, reset) starts
// with none. Statements go by name only where a statement the server has
// lost meanwhile (DEALLOCATE or DISCARD ALL by another hand, such as a
// pooler between its clients) can be sent again: a call that starts outside
// a transaction fails whole and is repeated, once the session has let go of
// every name (so that none it still holds meets a parse of the same name
// later); inside a transaction only the names this transaction has seen on
// the server go by name, the others as text.
class PreparedStatements {
 public:
  // How a statement of a call is sent.
  struct Use {
    std::string name;    // empty: as text
    bool parse = false;  // parsed in this call, just before it runs
  };

  // Starts a call; `in_transaction`: the session is inside one.
  void begin(bool in_transaction) noexcept;
  Use use(const sql::Statement& statement);
  // The server parsed the text under its name, in this call.
  void parsed(const std::string& text);
  // The server ran the text by its name: it holds the name, and every one
  // parsed after it.
  void ran(const std::string& text);
  // Ends the call: a parse the server never acknowledged is forgotten.
  void end() noexcept;
  // The session lost names: what it still holds is unknown until it lets
  // go of them all (DEALLOCATE ALL, then settled()).
  void forget_all() noexcept;
  bool unsettled() const noexcept { return unsettled_; }
  void settled() noexcept { unsettled_ = false; }
  // A new session, holding none.
  void start_over() noexcept;

 private:
  static constexpr std::uint64_t kNothing = std::numeric_limits<std::uint64_t>::max();

  struct Entry {
    std::string name;
    std::uint64_t order;  // the order of the parses on the server
    bool acknowledged;
  };

  std::unordered_map<std::string, Entry> by_text_;
  std::unordered_map<std::string, const std::string*> text_of_name_;
  std::vector<const std::string*> parsing_;  // this call's parses
  std::uint64_t next_ = 0;
  // Within a transaction: the names parsed from this order on are known to
  // be on the server (no other hand can take them away mid-transaction).
  std::uint64_t trusted_from_ = kNothing;
  bool in_transaction_ = false;
  bool unsettled_ = false;
};

}  // namespace tarvello::postgres
