#pragma once
// Why a configuration text (descriptor, descriptor policy, runtime policy) was
// refused: a stable code, the path of the offending member, the byte offset
// where parsing stopped (0 when the text parsed) and a message for people.
// None of the four ever holds a secret.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace ovra {

struct LoadError {
  std::string code;
  std::string path;
  std::uint64_t offset = 0;
  std::string message;
};

template <class T>
using Loaded = std::variant<T, LoadError>;

inline LoadError load_error(std::string code, std::string path, std::string message, std::uint64_t offset = 0) {
  return LoadError{std::move(code), std::move(path), offset, std::move(message)};
}

}  // namespace ovra
