#include "harness/lossy_lines.h"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/logger.h>

#include "base/log/logger.h"
#include "base/utf8.h"
#include "rt/executor.h"

namespace quarn::harness {

namespace asio = boost::asio;

namespace {

void warn_dropped(std::size_t bytes, std::size_t limit) {
  static const auto lg = log::logger("quarn_harness::lines");
  lg->warn(log::event("line over the length limit dropped",
                      {{"bytes", bytes}, {"limit", limit}}));
}

}  // namespace

struct LossyLines::Impl {
  Impl(const rt::Handle& rt, int fd, std::size_t size, std::size_t max)
      : stream(rt::io_executor(rt), fd), buf(std::max<std::size_t>(size, 1)), max_line(max) {}
  asio::posix::stream_descriptor stream;
  std::vector<char> buf;
  std::size_t pos = 0;
  std::size_t end = 0;
  std::string line;
  std::size_t max_line;
  // Bytes of the current line dropped so far; nonzero while skipping a line
  // that went over the limit.
  std::size_t dropped = 0;
  bool at_eof = false;

  // Adds bytes of the current line, or drops the line once it is too long.
  void take(const char* first, const char* last) {
    const auto n = static_cast<std::size_t>(last - first);
    if (dropped == 0 && line.size() + n <= max_line) {
      line.append(first, last);
      return;
    }
    if (dropped == 0) {
      dropped = line.size();
      std::string().swap(line);
    }
    dropped += n;
  }
  // The current line ended: true when it was dropped (and the warning given).
  bool end_dropped() {
    if (dropped == 0) return false;
    warn_dropped(dropped, max_line);
    dropped = 0;
    return true;
  }
};

LossyLines::LossyLines(const rt::Handle& rt, int fd, std::size_t buffer_size, std::size_t max_line)
    : impl_(std::make_unique<Impl>(rt, fd, buffer_size, max_line)) {}
LossyLines::LossyLines(LossyLines&&) noexcept = default;
LossyLines& LossyLines::operator=(LossyLines&&) noexcept = default;
LossyLines::~LossyLines() = default;

asio::awaitable<LossyLines::Next> LossyLines::next_line() {
  Impl& s = *impl_;
  for (;;) {
    if (s.pos < s.end) {
      const char* first = s.buf.data() + s.pos;
      const char* last = s.buf.data() + s.end;
      const char* nl = std::find(first, last, '\n');
      if (nl != last) {
        s.take(first, nl);
        s.pos += static_cast<std::size_t>(nl + 1 - first);
        if (s.end_dropped()) continue;
        s.line.push_back('\n');
        co_return finish_line(std::exchange(s.line, std::string()));
      }
      s.take(first, last);
      s.pos = s.end;
    }
    if (s.at_eof) {
      s.end_dropped();
      if (s.line.empty()) co_return std::optional<std::string>();
      co_return finish_line(std::exchange(s.line, std::string()));
    }
    auto [ec, n] = co_await s.stream.async_read_some(asio::buffer(s.buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      s.at_eof = true;
      continue;
    }
    if (ec) co_return std::unexpected(std::error_code(ec));
    s.pos = 0;
    s.end = n;
    if (n == 0) s.at_eof = true;
  }
}

std::string finish_line(std::string bytes) {
  if (!bytes.empty() && bytes.back() == '\n') {
    bytes.pop_back();
    if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  }
  if (base::is_valid_utf8(bytes)) return bytes;
  return base::from_utf8_lossy(bytes);
}

}  // namespace quarn::harness
