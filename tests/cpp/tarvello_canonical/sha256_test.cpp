// The engine's own SHA-256: the published vectors, every way of feeding the
// bytes in, and the CPU's SHA instructions held to the portable rounds.
#include "engine/core/canonical/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/canonical/canonical_json.h"

namespace {

using tarvello::canonical::Sha256;
using tarvello::canonical::sha256_hex;

struct Vector {
  std::string input;
  const char* hex;
};

TEST(Sha256, PublishedVectors) {
  const std::vector<Vector> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) EXPECT_EQ(sha256_hex(v.input), v.hex) << v.input.size() << " bytes";
  // Empty parts, here with null data pointers, add nothing to the digest wherever they stand.
  EXPECT_EQ(sha256_hex({std::string_view(), "abc", std::string_view()}), vectors[1].hex);
}

// Every length around the block and padding edges, fed whole and in two
// parts split anywhere, gives one digest.
TEST(Sha256, PartsSplitAnywhereGiveTheWholeDigest) {
  std::string text;
  // 37 is odd, so these 200 bytes are all different and a byte dropped or moved changes the input.
  for (int i = 0; i < 200; ++i) text.push_back(static_cast<char>(i * 37 + 11));
  // Lengths 0 to 200 pass three whole 64-byte blocks and the points, such as 55 to 56, where the
  // padding needs another block.
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const std::string_view bytes(text.data(), n);
    const std::string whole = sha256_hex(bytes);
    // Cuts fall at every seventh byte, so they drift across block positions. Cut 0 leaves the
    // first part empty, and a length divisible by 7 also gets an empty second part.
    for (std::size_t cut = 0; cut <= n; cut += 7)
      ASSERT_EQ(sha256_hex({bytes.substr(0, cut), bytes.substr(cut)}), whole) << n << " cut at " << cut;
  }
}

TEST(Sha256, CpuInstructionsMatchThePortableRounds) {
  std::vector<std::uint8_t> data(64 * 33);
  // The low byte of i * 131 repeats every 256 bytes, which would make block 4 equal block 0. The
  // shifted term adds 2 over that distance and keeps them apart.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
  for (std::size_t blocks : {1, 2, 33}) {
    // Both functions update their state in place, so each gets its own copy of the same starting
    // words.
    std::uint32_t fast[8] = {1, 2, 3, 4, 5, 6, 7, 8}, slow[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    tarvello::canonical::detail::sha256_blocks(fast, data.data(), blocks);
    tarvello::canonical::detail::sha256_portable_blocks(slow, data.data(), blocks);
    // Copied into vectors because comparing the arrays themselves would compare their addresses.
    EXPECT_EQ(std::vector<std::uint32_t>(fast, fast + 8), std::vector<std::uint32_t>(slow, slow + 8)) << blocks;
  }
}

}  // namespace
