// Readers shared by the request-record tests (records_test.cpp,
// params_test.cpp): a record read from its params text as the server reads it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json/parse.h"
#include "rpc/records/params.h"

namespace quarn::rpc::records::testing {

inline json::Value value_of(std::string_view text) {
  if (text.empty()) return json::Value(nullptr);  // a request without params
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The reply text of a failed read, or "" when the record reads.
template <class T>
std::string reply(std::string_view params) {
  auto r = parse_params<T>(value_of(params));
  return r ? std::string() : r.error().message();
}

template <class T>
T read_ok(std::string_view params) {
  auto r = parse_params<T>(value_of(params));
  EXPECT_TRUE(r) << params << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : T{};
}

struct Row {
  std::string (*read)(std::string_view);
  const char* params;
  const char* reply;  // "" when it reads
};

inline void check(std::initializer_list<Row> rows) {
  for (const auto& row : rows) EXPECT_EQ(row.read(row.params), row.reply) << row.params;
}

}  // namespace quarn::rpc::records::testing
