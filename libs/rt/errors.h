// Small error values of the runtime toolkit. Each has message(), the sentence
// meant for a person.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quarn::rt {

// The other side of a channel, semaphore or oneshot is gone (or it was closed).
struct Closed {
  std::string message() const { return "channel closed"; }
};

// A send failed because the receiver is gone; the value is handed back.
template <typename T>
struct SendError {
  T value;
  std::string message() const { return "channel closed"; }
};

// A broadcast receiver fell behind and missed `skipped` values.
struct Lagged {
  std::uint64_t skipped = 0;
  std::string message() const {
    return "receiver lagged behind by " + std::to_string(skipped) + " values";
  }
};

// A timeout elapsed before the operation completed.
struct Elapsed {
  std::string message() const { return "deadline has elapsed"; }
};

}  // namespace quarn::rt
