#include "rpc/rpc_error.h"

#include <gtest/gtest.h>

namespace quarn::rpc {
namespace {

TEST(RpcError, DisplayTexts) {
  struct Case {
    RpcError error;
    const char* text;
  } cases[] = {
      {RpcError::unknown_method("Foo"), "unknown method: Foo"},
      {RpcError::bad_params("missing field `chatId`"), "bad params: missing field `chatId`"},
      {RpcError::capability("pull_requests.timeout"), "capability error: pull_requests.timeout"},
      {RpcError::plain("device d1 does not host chat c1"), "device d1 does not host chat c1"},
      {RpcError::transport("serialize frame: x"), "transport: serialize frame: x"},
      {RpcError::closed(), "connection closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace quarn::rpc
