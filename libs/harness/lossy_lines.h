// LossyLines: reads a child's output line by line and never fails on bad
// bytes. Each line loses its "\n" (and one "\r" right before it); bytes that
// are not valid UTF-8 become U+FFFD. A last line without a line end is still
// handed out before the end of the stream. A line longer than the limit (64
// MiB unless set) is dropped with a warning and reading resumes after its line
// feed, so a child that never ends a line cannot grow the reader without bound.
//
//   harness::LossyLines lines(handle, stdout_fd);
//   for (;;) {
//     auto next = co_await lines.next_line();   // line, end (nullopt) or read error
//     if (!next || !*next) break;
//     use(**next);
//   }
//
// One owner at a time; next_line must not be called again before the
// previous call finished.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace quarn::rt {
class Handle;
}

namespace quarn::harness {

class LossyLines {
 public:
  // Read buffer of the JSON-RPC reader and the sign-in output reporter.
  static constexpr std::size_t kDefaultBuffer = 8192;
  // Longest line handed out, in bytes before its line feed.
  static constexpr std::size_t kDefaultMaxLine = 64 * 1024 * 1024;

  // A line, the end of the stream (nullopt) or the read error.
  using Next = std::expected<std::optional<std::string>, std::error_code>;

  // Takes ownership of `fd` (a pipe or socket end) and reads it on the
  // runtime's io_context, `buffer_size` bytes at a time (at least 1), handing
  // out lines of at most `max_line` bytes.
  LossyLines(const rt::Handle& rt, int fd, std::size_t buffer_size = kDefaultBuffer,
             std::size_t max_line = kDefaultMaxLine);
  LossyLines(LossyLines&&) noexcept;
  LossyLines& operator=(LossyLines&&) noexcept;
  ~LossyLines();

  boost::asio::awaitable<Next> next_line();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of one raw line: one trailing "\n" removed, then one "\r" before
// it; ill-formed UTF-8 replaced by U+FFFD. A valid line is moved, not copied.
[[nodiscard]] std::string finish_line(std::string bytes);

}  // namespace quarn::harness
