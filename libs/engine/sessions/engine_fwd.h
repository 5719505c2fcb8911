// Names of the sessions engine's types for headers that only pass them
// around (pointers, references, parameters and results of declarations).
// Include engine.h to use one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarn::engine::sessions {

class SessionsEngine;
class Inner;
class ChatDocHandle;  // neighbours.h
struct WarmStart;
struct RoutedSteer;

template <typename T>
class Guarded;

// A hash of chat ids keyed afresh for every table, so ids from outside cannot
// be chosen to collide.
struct SeededHash {
  using is_transparent = void;
  SeededHash();
  std::size_t operator()(std::string_view key) const;
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

template <typename V>
using ChatMap = std::unordered_map<std::string, V, SeededHash, std::equal_to<>>;

}  // namespace quarn::engine::sessions
