#include "harness/lossy_lines.h"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.h"
#include "rt/executor.h"

namespace quarn::harness {

namespace asio = boost::asio;

struct LossyLines::Impl {
  Impl(const rt::Handle& rt, int fd, std::size_t size) : stream(rt::io_executor(rt), fd), buf(std::max<std::size_t>(size, 1)) {}
  asio::posix::stream_descriptor stream;
  std::vector<char> buf;
  std::size_t pos = 0;
  std::size_t end = 0;
  std::string line;
  bool at_eof = false;
};

LossyLines::LossyLines(const rt::Handle& rt, int fd, std::size_t buffer_size)
    : impl_(std::make_unique<Impl>(rt, fd, buffer_size)) {}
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
        s.line.append(first, nl + 1);
        s.pos += static_cast<std::size_t>(nl + 1 - first);
        co_return finish_line(std::exchange(s.line, std::string()));
      }
      s.line.append(first, last);
      s.pos = s.end;
    }
    if (s.at_eof) {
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
