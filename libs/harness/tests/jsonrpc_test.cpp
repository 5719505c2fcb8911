// Reply ids, error texts and the failure sweep of pending requests.
#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "harness/jsonrpc.h"

namespace quarn::harness::jsonrpc {
namespace {

json::Value parse(std::string_view text) { return *json::parse_value(text); }

TEST(ResponseIdTest, ReadsNumbersAndDecimalTexts) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"7", 7},
      {"7.0", 7},
      {R"("7")", 7},
      {R"("+7")", 7},
      {R"("-7")", -7},
      {"-9223372036854775808", INT64_MIN},
      {R"("-9223372036854775808")", INT64_MIN},
      {"18446744073709551615", INT64_MAX},  // above the signed range: saturates
      {"1e30", INT64_MAX},
      {"-1e30", INT64_MIN},
      {"7.5", std::nullopt},
      {R"("7a")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"(" 7")", std::nullopt},
      {R"("9223372036854775808")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[7]", std::nullopt},
      {R"({"id":7})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(response_id(parse(text)), expected) << text;
  }
}

TEST(ResponseErrorTest, BuildsOneLineFromTheErrorObject) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"code":-32602,"message":"Invalid params"})", "Invalid params (code -32602)"},
      {R"({"message":"bad","data":{"b":1,"a":[2]}})", R"(bad: {"b":1,"a":[2]})"},
      {R"({"message":"bad","data":""})", "bad"},
      {R"({"message":"bad","data":null})", "bad"},
      {R"({"message":"bad","code":1.5,"data":"why"})", "bad: why"},
      {R"({"message":"bad","code":3,"data":7})", "bad (code 3): 7"},
      {R"({"code":3})", R"({"code":3})"},
      {R"({"message":5})", R"({"message":5})"},
      {R"("plain")", R"("plain")"},
      {"null", "null"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(response_error(parse(text)), expected) << text;
  }
}

TEST(FailPendingTest, FailsEveryWaiterWithTheSameTextAndClosesTheClient) {
  PendingTable table;
  std::atomic<bool> closed{false};
  std::vector<rt::OneshotReceiver<Reply>> waiters;
  for (std::int64_t id = 1; id <= 3; ++id) {
    auto [tx, rx] = rt::oneshot<Reply>();
    table.slots.emplace(id, std::move(tx));
    waiters.push_back(std::move(rx));
  }
  // A waiter that went away is skipped.
  {
    auto [tx, rx] = rt::oneshot<Reply>();
    table.slots.emplace(4, std::move(tx));
  }
  fail_pending(table, closed, "app-server stdin closed (Broken pipe)");
  EXPECT_TRUE(closed.load());
  EXPECT_TRUE(table.slots.empty());
  for (auto& rx : waiters) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), "app-server stdin closed (Broken pipe)");
  }
}

}  // namespace
}  // namespace quarn::harness::jsonrpc
