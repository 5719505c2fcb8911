#include "harness/sign_in_output.h"

#include <spdlog/logger.h>

#include "base/log/logger.h"
#include "harness/internal/sign_in_url.h"
#include "proto/redact.h"

namespace quarn::harness::acp {

boost::asio::awaitable<void> report_lines(LossyLines lines, SignInReport report) {
  static const auto lg = log::logger("quarn_harness::acp");
  for (;;) {
    LossyLines::Next next = co_await lines.next_line();
    if (!next || !*next) co_return;
    std::string line = std::move(**next);
    if (lg->should_log(spdlog::level::debug)) {
      // The cleaned text serves the log only; the callback gets the raw line.
      lg->debug("sign-in output: {}", proto::redact_text(proto::strip_ansi(line)));
    }
    if (auto url = internal::sign_in_url(line)) report(SignInOutput{SignInOutput::Kind::Url, std::move(*url)});
    report(SignInOutput{SignInOutput::Kind::Line, std::move(line)});
  }
}

}  // namespace quarn::harness::acp
