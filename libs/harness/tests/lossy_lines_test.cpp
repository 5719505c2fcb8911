// The lossy line reader on real pipes, and the sign-in output reporter.
#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log/logger.h"
#include "harness/lossy_lines.h"
#include "harness/sign_in_output.h"
#include "harness_test_util.h"

namespace quarn::harness {
namespace {

using boost::asio::awaitable;

class LossyLinesTest : public testing::RuntimeTest {
 protected:
  // Every line of `bytes`, read `buffer` bytes at a time; "<end>" closes the list.
  std::vector<std::string> lines_of(const std::string& bytes, std::size_t buffer,
                                    std::size_t max_line = LossyLines::kDefaultMaxLine) {
    return run([](rt::Handle h, int fd, std::size_t buffer, std::size_t max_line) -> awaitable<std::vector<std::string>> {
      LossyLines lines(h, fd, buffer, max_line);
      std::vector<std::string> out;
      for (;;) {
        auto next = co_await lines.next_line();
        if (!next) throw std::runtime_error(next.error().message());
        if (!*next) break;
        out.push_back(std::move(**next));
      }
      out.push_back("<end>");
      // The end stays the end.
      auto again = co_await lines.next_line();
      if (!again || *again) out.push_back("<not the end>");
      co_return out;
    }(handle(), testing::pipe_with(bytes), buffer, max_line));
  }
};

TEST_F(LossyLinesTest, SplitsLinesOnAByteTable) {
  using L = std::vector<std::string>;
  const std::pair<std::string, L> cases[] = {
      {"a\r\nb\n", {"a", "b", "<end>"}},
      {"a\r\r\n", {"a\r", "<end>"}},
      {"abc", {"abc", "<end>"}},
      {"", {"<end>"}},
      {"a\xFF" "b\n", {"a\xEF\xBF\xBD" "b", "<end>"}},
      {"\n\n", {"", "", "<end>"}},
      {"\r\n", {"", "<end>"}},
      {"x\ry\r", {"x\ry\r", "<end>"}},
      {"\xC3\xA9\n", {"\xC3\xA9", "<end>"}},
      {"a\n\xF0\x9F", {"a", "\xEF\xBF\xBD", "<end>"}},
      {"\xC0\xAF\r\n", {"\xEF\xBF\xBD\xEF\xBF\xBD", "<end>"}},
  };
  for (std::size_t buffer : {std::size_t{1}, std::size_t{2}, LossyLines::kDefaultBuffer}) {
    for (const auto& [bytes, expected] : cases) {
      EXPECT_EQ(lines_of(bytes, buffer), expected) << "buffer " << buffer << " bytes " << ::testing::PrintToString(bytes);
    }
  }
}

TEST_F(LossyLinesTest, LongLinesUpToTheLimitPass) {
  const std::string big(100000, 'x');
  EXPECT_EQ(lines_of(big + "\n" + big, LossyLines::kDefaultBuffer), (std::vector<std::string>{big, big, "<end>"}));
  EXPECT_EQ(LossyLines::kDefaultMaxLine, 64u * 1024 * 1024);
}

TEST_F(LossyLinesTest, ALineOverTheLimitIsDroppedWithAWarning) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto lg = log::logger("quarn_harness::lines");
  lg->sinks().push_back(sink);
  using L = std::vector<std::string>;
  const std::string limit(8, 'a');
  const std::pair<std::string, L> cases[] = {
      {limit + "\r\n" + limit + "bc\nnext\n", {limit, "next", "<end>"}},
      {"ok\n" + std::string(100, 'z') + "\n\nafter", {"ok", "", "after", "<end>"}},
      {"ok\n" + std::string(100, 'z'), {"ok", "<end>"}},
  };
  for (std::size_t buffer : {std::size_t{1}, std::size_t{3}, LossyLines::kDefaultBuffer}) {
    for (const auto& [bytes, expected] : cases) {
      EXPECT_EQ(lines_of(bytes, buffer, 9), expected) << "buffer " << buffer << " bytes " << bytes;
    }
  }
  auto logged = sink->last_formatted();
  lg->sinks().pop_back();
  ASSERT_EQ(logged.size(), 9u);
  EXPECT_NE(logged[0].find("line over the length limit dropped bytes=10 limit=9"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("bytes=100 limit=9"), std::string::npos) << logged[1];
}

TEST_F(LossyLinesTest, SignInReporterSendsTheAddressBeforeItsLine) {
  const std::string bytes = "\x1b[1mvisit https://auth.test/device?code=AB-12 now\x1b[0m\r\nplain line\nhttp://x.test";
  auto events = run([](rt::Handle h, int fd) -> awaitable<std::vector<acp::SignInOutput>> {
    std::vector<acp::SignInOutput> out;
    co_await acp::report_lines(LossyLines(h, fd), [&](acp::SignInOutput e) { out.push_back(std::move(e)); });
    co_return out;
  }(handle(), testing::pipe_with(bytes)));
  using K = acp::SignInOutput::Kind;
  const std::vector<acp::SignInOutput> expected = {
      {K::Url, "https://auth.test/device?code=AB-12"},
      {K::Line, "\x1b[1mvisit https://auth.test/device?code=AB-12 now\x1b[0m"},
      {K::Line, "plain line"},
      {K::Url, "http://x.test"},
      {K::Line, "http://x.test"},
  };
  EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace quarn::harness
