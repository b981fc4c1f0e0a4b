#pragma once
// Secrets a request carries (its URL's query and credentials, header values
// such as an Authorization token), gathered so that no message built from
// what a peer sent back, or from what libcurl reports, shows one. A peer may
// echo a token in an error text; the message still never carries it.

#include <string>
#include <string_view>
#include <vector>

namespace ovra::transport {

class Secrets {
 public:
  // The URL's query, each query parameter's value, its password (or, when
  // it has none, its user name), each as sent, percent-decoded and
  // form-decoded, when at least four bytes long; and the Basic credentials
  // libcurl makes of its user information.
  void add_url(std::string_view url);
  // Only the credentials of the URL's user information (its password, or its
  // user name when it has none, and their Basic form), not its query.
  void add_url_credentials(std::string_view url);
  // A header value, and for a "<scheme> <credentials>" value (Bearer, Basic)
  // the credentials alone too, as a peer may echo either.
  void add_header_value(std::string_view value);
  // One value, taken as it is (empty ones are skipped).
  void add(std::string_view value);

  // `message` with every secret taken out, as written or percent-encoded
  // (ovra::redact_secrets); text already redacted stays as it is.
  std::string redact(std::string message) const;

  const std::vector<std::string>& values() const noexcept { return values_; }

 private:
  void add_part(std::string_view value);

  std::vector<std::string> values_;
};

// `message` with each of `secrets` taken out (ovra::redact_secrets).
std::string redact(std::string message, const std::vector<std::string>& secrets);

}  // namespace ovra::transport
