// The lossy line reader on real pipes, and the sign-in output reporter.
#include <gtest/gtest.h>

#include "harness/lossy_lines.h"
#include "harness/sign_in_output.h"
#include "harness_test_util.h"

namespace quarn::harness {
namespace {

using boost::asio::awaitable;

class LossyLinesTest : public testing::RuntimeTest {
 protected:
  // Every line of `bytes`, read `buffer` bytes at a time; "<end>" closes the list.
  std::vector<std::string> lines_of(const std::string& bytes, std::size_t buffer) {
    return run([](rt::Handle h, int fd, std::size_t buffer) -> awaitable<std::vector<std::string>> {
      LossyLines lines(h, fd, buffer);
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
    }(handle(), testing::pipe_with(bytes), buffer));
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

TEST_F(LossyLinesTest, LongLinesHaveNoLimit) {
  const std::string big(100000, 'x');
  EXPECT_EQ(lines_of(big + "\n" + big, LossyLines::kDefaultBuffer), (std::vector<std::string>{big, big, "<end>"}));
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
