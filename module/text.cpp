#include "module/text.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvello::pybind {
namespace {

// Below this a text goes straight to CPython's decoder (which also hands out
// the shared empty and one-character strs).
constexpr std::size_t kLargeText = 4096;

#if defined(__SSE2__)
// Above this a text is written past the caches: it would not stay in them
// anyway, and stores that skip them do not first read the lines they fill.
constexpr std::size_t kStreamedText = std::size_t{2} << 20;

template <bool kStream>
inline void store(__m128i* to, __m128i v) {
  if constexpr (kStream)
    _mm_stream_si128(to, v);
  else
    _mm_store_si128(to, v);
}

// Copies 16-byte-aligned `dest` in blocks while the bytes are ASCII; returns
// how many were copied, a whole number of blocks.
template <bool kStream>
std::size_t copy_ascii_blocks(char* dest, const char* p, std::size_t n) {
  constexpr std::size_t kBlock = 1024;  // bytes copied between checks
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    __m128i bits = _mm_setzero_si128();
    for (std::size_t k = i; k < i + kBlock; k += 64) {
      const auto* v = reinterpret_cast<const __m128i*>(p + k);
      auto* d = reinterpret_cast<__m128i*>(dest + k);
      __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1);
      __m128i c = _mm_loadu_si128(v + 2), e = _mm_loadu_si128(v + 3);
      store<kStream>(d, a);
      store<kStream>(d + 1, b);
      store<kStream>(d + 2, c);
      store<kStream>(d + 3, e);
      bits = _mm_or_si128(bits, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, e)));
    }
    if (_mm_movemask_epi8(bits) != 0) break;
  }
  if constexpr (kStream) _mm_sfence();
  return i;
}
#endif

// Copies `n` bytes to `dest` and returns true when all are ASCII; false
// (with `dest` partly written) otherwise.
bool copy_ascii(char* dest, const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(dest) % 16) % 16;
  if (head <= n) {
    unsigned char bits = 0;
    for (; i < head; ++i) bits = static_cast<unsigned char>(bits | static_cast<unsigned char>(dest[i] = p[i]));
    if ((bits & 0x80) != 0) return false;
    i += n >= kStreamedText ? copy_ascii_blocks<true>(dest + i, p + i, n - i)
                            : copy_ascii_blocks<false>(dest + i, p + i, n - i);
  }
#endif
  std::uint64_t bits = 0;
  for (std::size_t j = i; j < n; ++j) bits |= static_cast<unsigned char>(p[j]);
  if ((bits & 0x80) != 0) return false;
  std::memcpy(dest + i, p + i, n - i);
  return true;
}

}  // namespace

// CPython decodes ASCII a word at a time as it copies it; a large ASCII text
// (the usual answer of a model) is copied with vector loads and stores that
// check it on the way, at about twice the speed. Any other text is left to
// CPython's own decoder, whose result and errors are the reference.
PyObject* utf8_to_str(std::string_view text) {
  const std::size_t n = text.size();
  if (n >= kLargeText) {
    PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (out == nullptr) return nullptr;
    if (copy_ascii(static_cast<char*>(PyUnicode_DATA(out)), text.data(), n)) return out;
    Py_DECREF(out);
  }
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(n), "strict");
}

}  // namespace tarvello::pybind
