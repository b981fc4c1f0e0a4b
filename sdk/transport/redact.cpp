#include "sdk/transport/redact.h"

#include <curl/curl.h>

#include <algorithm>

namespace ovra::transport {
namespace {

// Parts shorter than this are not secrets worth hunting for in a message: a
// query value "1" would blank out every digit.
constexpr std::size_t kMinPartLength = 4;

std::string url_part(CURLU* handle, CURLUPart part) {
  char* out = nullptr;
  std::string value;
  if (curl_url_get(handle, part, &out, 0) == CURLUE_OK && out != nullptr) value = out;
  curl_free(out);
  return value;
}

}  // namespace

void Secrets::add(std::string_view value) {
  if (value.empty()) return;
  if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
  // Longest first: a token inside a longer secret is then hidden with it.
  auto at = std::find_if(values_.begin(), values_.end(), [&](const auto& v) { return v.size() < value.size(); });
  values_.emplace(at, value);
}

void Secrets::add_url(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return;
  std::string text(url);
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    std::string query = url_part(handle, CURLUPART_QUERY);
    add(query);
    add(url_part(handle, CURLUPART_USER));
    add(url_part(handle, CURLUPART_PASSWORD));
    std::string_view rest(query);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      std::string_view value = eq == std::string_view::npos ? pair : pair.substr(eq + 1);
      if (value.size() >= kMinPartLength) add(value);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
  }
  curl_url_cleanup(handle);
}

void Secrets::add_header_value(std::string_view value) {
  add(value);
  auto space = value.find_last_of(' ');
  if (space != std::string_view::npos && value.size() - space - 1 >= kMinPartLength) add(value.substr(space + 1));
}

std::string Secrets::redact(std::string message) const { return transport::redact(std::move(message), values_); }

std::string redact(std::string message, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at)) {
      message.replace(at, secret.size(), "[redacted]");
      at += 10;
    }
  }
  return message;
}

}  // namespace ovra::transport
