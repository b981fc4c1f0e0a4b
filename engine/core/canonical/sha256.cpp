/*
 * Hashes bytes with SHA-256 in 64-byte blocks, through the x86 SHA instructions when the CPU has
 * them and through plain integer rounds otherwise. An object holds input that does not fill a
 * block in block_, sends whole blocks straight from the caller's memory to sha256_blocks, and
 * folds them into state_. finish() adds the padding and bit length, compresses the last one or two
 * blocks and writes state_ out. Both block routines take and leave the eight state words in the
 * same order, so either can continue the other's work.
 */
#include "engine/core/canonical/sha256.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TARVELLO_SHA_NI 1
#endif

namespace tarvello::canonical {
namespace {

// The 16-byte alignment is needed because sha_ni_blocks reads four constants at a time with
// _mm_load_si128, which faults on an unaligned address.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

#ifdef TARVELLO_SHA_NI
// The SHA extensions hold the state as ABEF and CDGH and take four rounds'
// message words (plus constants) at a time, two rounds per instruction.
__attribute__((target("sha,sse4.1,ssse3"))) void sha_ni_blocks(std::uint32_t state[8], const std::uint8_t* data,
                                                               std::size_t blocks) noexcept {
  // Reverses the bytes inside each 32-bit word, as the message is big-endian and the lanes are
  // little-endian: 61 62 63 80 becomes 0x61626380.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef = state0, cdgh = state1;
    __m128i w[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4) w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
      __m128i msg = _mm_add_epi32(w[g % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
      // Two rounds turn the old CDGH into the new ABEF, so the registers swap roles here and swap
      // back at the second call below.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      if (g >= 3 && g <= 14) {
        __m128i& next = w[(g + 1) % 4];
        // w is a ring of the last four groups of message words. At g = 3 this finishes words 16 to
        // 19 in w[0]: msg1 did its part at g = 1, the alignr supplies words 9 to 12, and msg2
        // mixes in words 14 and 15.
        next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4)), w[g % 4]);
      }
      // The instruction reads its two round inputs from the low half, so the upper two words are
      // moved down.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // Has to come after the schedule step above, which still reads this group unmodified through
      // the alignr.
      if (g >= 1 && g <= 12) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

// sha_ni_blocks is compiled for instructions the rest of the program need not assume, so it may be
// entered only after this returns true.
bool has_sha_ni() {
  static const bool has = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

}  // namespace

namespace detail {

void sha256_portable_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

void sha256_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept {
#ifdef TARVELLO_SHA_NI
  if (has_sha_ni()) return sha_ni_blocks(state, data, blocks);
#endif
  sha256_portable_blocks(state, data, blocks);
}

}  // namespace detail

Sha256::Sha256() noexcept
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// Leaves filled_ below 64 on return, which finish() relies on to have room for its 0x80 byte. With
// 60 bytes held and 200 given, 4 complete the held block, 192 are hashed in place as three blocks
// and 4 are kept.
void Sha256::update(std::string_view bytes) noexcept {
  if (bytes.empty()) return;  // an empty view may hold no pointer at all
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  total_ += n;
  if (filled_ > 0) {
    const std::size_t take = std::min(n, sizeof block_ - filled_);
    std::memcpy(block_ + filled_, p, take);
    filled_ += take;
    p += take;
    n -= take;
    if (filled_ < sizeof block_) return;
    detail::sha256_blocks(state_, block_, 1);
    filled_ = 0;
  }
  if (n >= 64) {
    detail::sha256_blocks(state_, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n > 0) std::memcpy(block_, p, n);
  filled_ = n;
}

// Does not restore state_ or total_, so another message needs a new object.
std::array<std::uint8_t, Sha256::kSize> Sha256::finish() noexcept {
  const std::uint64_t bits = total_ * 8;
  block_[filled_++] = 0x80;
  // The length takes the last 8 bytes, leaving 56 for data and the 0x80 mark. A 55-byte tail just
  // fits; a 56-byte tail makes filled_ 57 and needs a further block.
  if (filled_ > 56) {
    std::memset(block_ + filled_, 0, sizeof block_ - filled_);
    detail::sha256_blocks(state_, block_, 1);
    filled_ = 0;
  }
  std::memset(block_ + filled_, 0, 56 - filled_);
  for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  detail::sha256_blocks(state_, block_, 1);
  filled_ = 0;
  std::array<std::uint8_t, kSize> out{};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  return out;
}

}  // namespace tarvello::canonical
