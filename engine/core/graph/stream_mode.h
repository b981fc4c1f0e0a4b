#pragma once
#include <cstdint>

namespace tarvello::graph {

// Which events a streaming run delivers. A flag set: combinations are plain bit
// patterns and need not be named values.
enum class StreamMode : std::uint8_t {
  EVENTS = 1,
  TOKENS = 2,
  VALUES = 4,
  UPDATES = 8,
  DEBUG = 16,
  ALL = 255,  // every bit, also the ones no flag names yet
};

constexpr StreamMode operator|(StreamMode a, StreamMode b) noexcept {
  return static_cast<StreamMode>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr StreamMode operator&(StreamMode a, StreamMode b) noexcept {
  return static_cast<StreamMode>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
// True when any bit of flag is set in mode.
constexpr bool has_flag(StreamMode mode, StreamMode flag) noexcept {
  return (static_cast<std::uint8_t>(mode) & static_cast<std::uint8_t>(flag)) != 0;
}

}  // namespace tarvello::graph
