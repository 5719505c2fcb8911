#include "engine/core/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/uuid.h"
#include "engine/core/io_error.h"

namespace quarn::engine::core {
namespace {

// The kernel's entropy, read directly so a failure stops with the engine's
// own sentence.
class EntropySource final : public base::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        const std::string text = IoError::from_errno(errno).text;
        std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", text.c_str());
        std::fflush(stderr);
        std::abort();
      }
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string new_id() {
  static EntropySource source;
  return new_id(source);
}

std::string new_id(base::RandomSource& random) { return base::Uuid::new_v4(random).to_string(); }

}  // namespace quarn::engine::core
