// What of a connection string no message of the PostgreSQL stores may show.
#include <libpq-fe.h>

#include <cstring>

#include "engine/postgres/pg_pool.h"

namespace tarvello::postgres {
namespace {

std::string without_line_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq's parse error with every quoted part hidden but option names (a
// name the string itself gives as "name="); values, the password among
// them, are never shown.
std::string quoted_names_only(const std::string& error, const std::string& conninfo) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t open = error.find('"', at);
    std::size_t close = open == std::string::npos ? open : error.find('"', open + 1);
    if (close == std::string::npos) break;
    std::string quoted = error.substr(open + 1, close - open - 1);
    const bool name = quoted == "=" || (!quoted.empty() && quoted.size() <= 64 &&
                                        quoted.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos &&
                                        conninfo.find(quoted + "=") != std::string::npos);
    out += error.substr(at, open - at) + "\"" + (name ? quoted : std::string("...")) + "\"";
    at = close + 1;
  }
  return out + error.substr(at);
}

}  // namespace

Redactor::Redactor(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  // libpq's parse errors quote parts of the string: only option names are kept.
  if (!options) {
    std::string reason = error ? without_line_end(error) : std::string();
    PQfreemem(error);
    throw Error(
        "invalid PostgreSQL connection string" + (reason.empty() ? "" : ": " + quoted_names_only(reason, conninfo)), "",
        false);
  }
  PQfreemem(error);
  std::string user;
  std::string password;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::strcmp(o->keyword, "user") == 0) user = o->val;
    if (std::strcmp(o->keyword, "password") == 0) password = o->val;
  }
  PQconninfoFree(options);
  secrets_.add(conninfo);
  // The same rule as the HTTP clients': a password of under four bytes would
  // be cut out of every word holding it, and one equal to the user name
  // would hide the user an authentication error is about.
  if (password.size() >= 4 && password != user) secrets_.add(password);
}

std::string Redactor::operator()(std::string message) const { return secrets_.redact(std::move(message)); }

std::vector<std::string> connection_secrets(const std::string& conninfo) {
  try {
    return Redactor(conninfo).values();
  } catch (const Error&) {
    return {conninfo};
  }
}

}  // namespace tarvello::postgres
