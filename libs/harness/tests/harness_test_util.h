// Shared helpers of the harness tests: a small runtime, pipes and temp folders.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"

namespace quarn::harness::testing {

// A runtime on the real clock; every wait in a test is bounded by kLimit.
class RuntimeTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kLimit{20};

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 2}};
  rt::Handle handle() const { return runtime.handle(); }

  // Runs `body` to its end; fails the test (and throws) when it takes longer than kLimit.
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    auto r = rt::block_on(runtime.handle(), rt::timeout(runtime.clock(), kLimit, std::move(body)));
    if (!r) throw std::runtime_error("test body timed out");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
};

// A pipe whose read end the test hands on; a thread writes `bytes` into the
// write end and closes it (a pipe holds less than a long line).
inline int pipe_with(std::string bytes) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::thread([fd = fds[1], bytes = std::move(bytes)] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }).detach();
  return fds[0];
}

// A fresh folder under the system temp folder, removed with the object.
class TempDir : public ::quarn::testing::TempDir {
 public:
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    auto p = path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace quarn::harness::testing
