/*
 * Checks inline images without decoding pixels. valid_image turns the Base64 text into bytes
 * through decode_base64, normalises the declared media type with base_type, and lets matches_type
 * compare the leading bytes with that type's signature. Only the signature is checked, so a
 * truncated or corrupt picture can still pass. The lookup table is built at compile time and
 * nothing mutable is shared.
 */
#include "sdk/core/image.h"

#include <array>
#include <cctype>

namespace ovra {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  // Zero is the valid value of 'A', so bytes outside the alphabet need -1 to be told apart.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int(i);
  return t;
}
constexpr auto kTable = make_table();

std::string base_type(std::string_view mime) {
  auto semi = mime.find(';');
  std::string_view type = mime.substr(0, semi);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string out;
  for (char c : type) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

bool matches_type(const std::string& type, std::string_view bytes) {
  using namespace std::string_view_literals;
  if (type == "image/png") return starts_with(bytes, "\x89PNG\r\n\x1a\n"sv);
  if (type == "image/jpeg") return starts_with(bytes, "\xff\xd8\xff"sv);
  if (type == "image/gif") return starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv);
  // The size test comes first because substr(8, 4) throws when fewer than 8 bytes exist. Bytes 4
  // to 7 hold the RIFF length and are not compared.
  if (type == "image/webp") return bytes.size() >= 12 && starts_with(bytes, "RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv;
  return false;  // not an admitted image type
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // '=' counts as zero bits only in the last pad places of the final group; anywhere else it
      // reaches the table, yields -1 and is refused, as in "====".
      if (c == '=' && last && j >= 4 - static_cast<int>(pad)) {
        v[j] = 0;
        continue;
      }
      v[j] = kTable[static_cast<unsigned char>(c)];
      if (v[j] < 0) return std::nullopt;
    }
    unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xff));
    if (!(last && pad == 2)) out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (!(last && pad >= 1)) out.push_back(static_cast<char>(triple & 0xff));
    // Canonical form: the bits that padding leaves over are zero.
    if (last && pad == 2 && (v[1] & 0x0f) != 0) return std::nullopt;
    // "TQ==" gives v[1] = 16, whose low four bits are zero, and decodes to "M"; "TR==" gives 17
    // and is refused, so two texts never decode to the same bytes.
    if (last && pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
  }
  return out;
}

bool valid_image(const Image& image, std::size_t size_limit) {
  if (!image.data || image.data->empty()) return false;
  if (!enum_valid(image.detail)) return false;
  // Refuse oversized text before decoding it.
  if (image.data->size() / 4 * 3 > size_limit + 2) return false;
  auto bytes = decode_base64(*image.data);
  if (!bytes || bytes->empty() || bytes->size() > size_limit) return false;
  return matches_type(base_type(image.mime), *bytes);
}

}  // namespace ovra
