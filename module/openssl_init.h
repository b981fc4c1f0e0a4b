#pragma once
// OpenSSL without its exit-time cleanup. Threads may outlive the interpreter
// (a daemon thread logging in to PostgreSQL, a libcurl transfer, an archive's
// HMAC): OpenSSL's cleanup, which by default runs at the process's exit, frees
// the locks and tables they still use. Called first at import, before libcurl
// or libpq initialise OpenSSL with the default.

namespace tarvello::pybind {

void init_openssl_without_exit_cleanup();

}  // namespace tarvello::pybind
