// The one SHA-256 (OpenSSL's) and its HMAC: the published vectors, and every
// way of feeding the bytes in.
#include "sdk/core/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sha256_test {

namespace {

std::string hex(const ovra::Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::string hex_of(std::string_view bytes) { return hex(ovra::sha256({bytes})); }

TEST(Sha256, PublishedVectors) {
  const std::vector<std::pair<std::string, const char*>> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, expected] : vectors) EXPECT_EQ(hex_of(input), expected) << input.size() << " bytes";
  EXPECT_EQ(hex(ovra::sha256({std::string_view(), "abc", std::string_view()})), vectors[1].second);
}

// Every length around the block and padding edges, fed whole and in two
// parts split anywhere, gives one digest.
TEST(Sha256, PartsSplitAnywhereGiveTheWholeDigest) {
  std::string text;
  for (int i = 0; i < 200; ++i) text.push_back(static_cast<char>(i * 37 + 11));
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const std::string_view bytes(text.data(), n);
    const std::string whole = hex_of(bytes);
    for (std::size_t cut = 0; cut <= n; cut += 7) {
      ovra::Sha256 hash;
      hash.update(bytes.substr(0, cut));
      hash.update(bytes.substr(cut));
      ASSERT_EQ(hex(hash.finish()), whole) << n << " cut at " << cut;
    }
  }
}

// RFC 4231's vectors: a short key, a key longer than the block (hashed
// first), and an empty key and message.
TEST(Sha256, HmacPublishedVectors) {
  EXPECT_EQ(hex(ovra::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(ovra::hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hex(ovra::hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace

}  // namespace sha256_test
