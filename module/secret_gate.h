#pragma once
// The one gate every message the module raises passes before Python sees it.
//
// Two things leave through it that must not: credentials the caller handed
// the module (an API key, a connection string's password, an authorization
// header) quoted back by some message, and the values the binding library
// quotes when a call matches none of a function's signatures ("Invoked with:
// 'postgresql://app:pw@host/db'"). The gate hooks the binding library's
// dispatch of every function, method, constructor and property the module
// binds, once the module is complete, so that a class or function added later
// passes it without a word of its own:
//   - an argument mismatch keeps its type (TypeError) and its list of
//     signatures, but shows each argument's type where the library showed its
//     value: "Invoked with: <str>; kwargs: pool_size=<str>";
//   - every message the module made for the failed call (not a Python
//     exception of the caller's own, which comes back untouched) has the
//     credentials the process registered below taken out, as written or
//     percent-encoded, by the SDK's one redaction.
// exception_to_python passes the exceptions it makes (those delivered to a
// future or carried as a cause) through the same gate.
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace tarvello::pybind {

// Installs the gate on every function bound in `m`, its submodules and the
// classes registered in them. Called once, last, by the module entry.
void gate_bound_functions(pybind11::module_& m);

// The gate on a function the module makes at run time and hands to Python
// (a callback, a sink); returns `function`.
pybind11::object gated(pybind11::object function);

// Takes secrets out of `exception` (an exception instance the module made)
// and of the causes and contexts it carries that the module made too.
void scrub_exception(pybind11::handle exception);

// Registers a credential the caller handed the module: every message the
// module raises afterwards has it taken out. Values shorter than four bytes
// are not hunted (they would blank out ordinary words).
void register_secret(std::string_view value);
// An authorization-style header value: the whole value, and the credentials
// after its scheme ("Bearer <token>").
void register_header_secret(std::string_view value);
// A header given by name: its value is registered as above when the name is
// one that carries credentials (authorization, cookie, an API key, a token,
// a secret, a password); other headers (a content type, a team name) are not.
void register_named_header_secret(std::string_view name, std::string_view value);
// The credentials a URL carries: its password (or its user name when it has
// none) and the Basic credentials made of them.
void register_url_secrets(std::string_view url);

// `text` with every registered secret taken out.
std::string without_secrets(std::string text);

}  // namespace tarvello::pybind
