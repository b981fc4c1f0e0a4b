#include "sdk/transport/redact.h"

#include <curl/curl.h>

#include <algorithm>

#include "sdk/core/text.h"

namespace ovra::transport {
namespace {

// Parts shorter than this are not secrets worth hunting for in a message: a
// query value "1" or a user name "u" would blank out every such letter.
constexpr std::size_t kMinPartLength = 4;

std::string url_part(CURLU* handle, CURLUPart part) {
  char* out = nullptr;
  std::string value;
  if (curl_url_get(handle, part, &out, 0) == CURLUE_OK && out != nullptr) value = out;
  curl_free(out);
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with %XX sequences decoded, and with '+' as a space when `plus`
// (the form encoding of query strings). Malformed sequences stay as they are.
std::string url_decoded(std::string_view text, bool plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus && text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(n >> shift) & 63]);
  }
  if (i < bytes.size()) {
    unsigned n = (unsigned char)bytes[i] << 16;
    if (i + 1 < bytes.size()) n |= (unsigned char)bytes[i + 1] << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

void Secrets::add(std::string_view value) {
  if (value.empty()) return;
  if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
  // Longest first: a token inside a longer secret is then hidden with it.
  auto at = std::find_if(values_.begin(), values_.end(), [&](const auto& v) { return v.size() < value.size(); });
  values_.emplace(at, value);
}

void Secrets::add_part(std::string_view value) {
  // A peer may quote a value as it was sent or decoded.
  for (const std::string& form : {std::string(value), url_decoded(value, false), url_decoded(value, true)}) {
    if (form.size() >= kMinPartLength) add(form);
  }
}

namespace {

// Parses `url` (any scheme) into a libcurl handle; null when it is no URL.
CURLU* parsed_url(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return nullptr;
  std::string text(url);
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    curl_url_cleanup(handle);
    return nullptr;
  }
  return handle;
}

}  // namespace

void Secrets::add_url(std::string_view url) {
  add_url_credentials(url);
  CURLU* handle = parsed_url(url);
  if (handle == nullptr) return;
  std::string query = url_part(handle, CURLUPART_QUERY);
  curl_url_cleanup(handle);
  add_part(query);
  std::string_view rest(query);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    add_part(eq == std::string_view::npos ? pair : pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
}

void Secrets::add_url_credentials(std::string_view url) {
  CURLU* handle = parsed_url(url);
  if (handle == nullptr) return;
  std::string user = url_part(handle, CURLUPART_USER);
  std::string password = url_part(handle, CURLUPART_PASSWORD);
  curl_url_cleanup(handle);
  // The password is the secret; without one, the user name is the
  // credential (a token as user information). A user name beside a
  // password is no secret, and hunting it would garble messages.
  add_part(password.empty() ? user : password);
  // libcurl sends user information as Basic credentials, decoded.
  if (!user.empty() || !password.empty()) add(base64(url_decoded(user, false) + ":" + url_decoded(password, false)));
}

void Secrets::add_header_value(std::string_view value) {
  add(value);
  auto space = value.find_last_of(' ');
  if (space != std::string_view::npos && value.size() - space - 1 >= kMinPartLength) add(value.substr(space + 1));
}

std::string Secrets::redact(std::string message) const { return transport::redact(std::move(message), values_); }

std::string redact(std::string message, const std::vector<std::string>& secrets) {
  return redact_secrets(std::move(message), secrets);
}

}  // namespace ovra::transport
