#include "rpc/frame.h"

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "rpc_test_util.h"

namespace quarn::rpc {
namespace {

using testing::parse;

TEST(Frame, WritesClientFramesCompactInMemberOrder) {
  auto frame = [](std::uint64_t id, std::optional<std::string> method, json::Value params, bool cancel) {
    return ClientFrame{id, std::move(method), std::move(params), cancel};
  };
  struct Case {
    ClientFrame frame;
    const char* text;
  } cases[] = {
      {frame(1, "ListHarnesses", nullptr, false), R"({"id":1,"method":"ListHarnesses"})"},
      {frame(7, "X", parse(R"({"b":1,"a":[true,null]})"), false),
       R"({"id":7,"method":"X","params":{"b":1,"a":[true,null]}})"},
      {frame(3, std::nullopt, nullptr, true), R"({"id":3,"cancel":true})"},
      {frame(18446744073709551615ull, "Y", nullptr, false), R"({"id":18446744073709551615,"method":"Y"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_frame(c.frame), c.text);
}

TEST(Frame, WritesServerFramesKeepingANullResult) {
  EXPECT_EQ(write_frame(ServerFrame::result(1, json::Value(nullptr))), R"({"id":1,"ok":null})");
  EXPECT_EQ(write_frame(ServerFrame::error(2, "unknown method: X")), R"({"id":2,"err":"unknown method: X"})");
  EXPECT_EQ(write_frame(ServerFrame::element(3, parse(R"({"z":1,"a":2})"))), R"({"id":3,"item":{"z":1,"a":2}})");
  EXPECT_EQ(write_frame(ServerFrame::end(4)), R"({"id":4,"done":true})");
  ServerFrame none;
  none.id = 5;
  EXPECT_EQ(write_frame(none), R"({"id":5})");
}

TEST(Frame, EscapesStringsTheStandardWay) {
  std::string s = "q\"b\\\b\f\n\r\t";
  s.push_back('\x01');
  s.push_back('\x1f');
  s += "\x7f\xc3\xa9/";
  EXPECT_EQ(write_frame(ServerFrame::error(1, s)),
            "{\"id\":1,\"err\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9/\"}");
}

TEST(Frame, ReadsClientFrames) {
  struct Case {
    const char* text;
    std::uint64_t id;
    std::optional<std::string> method;
    const char* params;  // written form
    bool cancel;
  } cases[] = {
      {R"({"id":1,"method":"A","params":null})", 1, "A", "null", false},
      {R"({"id":1,"method":"A"})", 1, "A", "null", false},
      {R"({"id":0,"method":null})", 0, std::nullopt, "null", false},
      {R"({"id":18446744073709551615,"method":"A"})", 18446744073709551615ull, "A", "null", false},
      {R"({"id":5,"method":"X","cancel":true})", 5, "X", "null", true},
      {R"({"id":2,"method":"A","extra":{"deep":[1,{"x":null}]}})", 2, "A", "null", false},
      {R"([9,"M"])", 9, "M", "null", false},
      {R"([9,"M",{"a":1},true])", 9, "M", R"({"a":1})", true},
      {" \t{\"id\":4,\"params\":[1]}  ", 4, std::nullopt, "[1]", false},
  };
  for (const auto& c : cases) {
    auto f = read_client_frame(c.text);
    ASSERT_TRUE(f) << c.text << ": " << f.error().text();
    EXPECT_EQ(f->id, c.id) << c.text;
    EXPECT_EQ(f->method, c.method) << c.text;
    EXPECT_EQ(json::write(f->params), c.params) << c.text;
    EXPECT_EQ(f->cancel, c.cancel) << c.text;
  }
}

TEST(Frame, RefusesMalformedClientFrames) {
  struct Case {
    std::string text;
    const char* message;  // the start of the reader's message
  } cases[] = {
      {R"({"method":"A"})", "missing field `id`"},
      {R"({"ID":1})", "missing field `id`"},
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"id":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"id":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"id":1,"cancel":null})", "invalid type: null, expected a boolean"},
      {R"({"id":1,"method":"A"} x)", "trailing characters"},
      {R"([])", "invalid length 0, expected struct ClientFrame with 4 elements"},
      {R"([1,"A",null,false,5])", "trailing characters"},
      {R"("frame")", "invalid type: string \"frame\", expected struct ClientFrame"},
      {R"(7)", "invalid type: integer `7`, expected struct ClientFrame"},
      {R"({"id":1)", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto f = read_client_frame(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_TRUE(f.error().message.starts_with(c.message)) << c.text << " -> " << f.error().message;
    EXPECT_NE(f.error().text().find(" at line 1 column "), std::string::npos) << f.error().text();
  }
}

TEST(Frame, NestsAtMost127Levels) {
  auto nested = [](int levels) {
    // The frame is the first level; params adds the rest.
    std::string p(static_cast<std::size_t>(levels - 1), '[');
    p += std::string(static_cast<std::size_t>(levels - 1), ']');
    return R"({"id":1,"method":"A","params":)" + p + "}";
  };
  EXPECT_TRUE(read_client_frame(nested(127)));
  auto deep = read_client_frame(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(Frame, ReadsServerFrames) {
  auto ok_null = read_server_frame(R"({"id":1,"ok":null})");
  ASSERT_TRUE(ok_null);
  EXPECT_TRUE(ok_null->ok.present);
  EXPECT_TRUE(ok_null->ok.value.is_null());

  auto item_null = read_server_frame(R"({"id":2,"item":null})");
  ASSERT_TRUE(item_null);
  EXPECT_FALSE(item_null->item);
  EXPECT_FALSE(item_null->ok.present);

  auto both = read_server_frame(R"({"id":3,"ok":{"a":1},"done":true})");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->ok.present);
  EXPECT_TRUE(both->done);
  EXPECT_EQ(write_frame(*ok_null), R"({"id":1,"ok":null})");

  auto arr = read_server_frame(R"([4,null,"boom"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->err, "boom");

  for (const char* bad : {R"({"id":1,"done":null})", "[]", R"({"id":1,"err":5})", "true"}) {
    auto f = read_server_frame(bad);
    EXPECT_FALSE(f) << bad;
  }
  EXPECT_EQ(read_server_frame("[]").error().message,
            "invalid length 0, expected struct ServerFrame with 5 elements");
}

TEST(Frame, SplitsMessagesIntoLines) {
  struct Case {
    std::string message;
    std::vector<std::string_view> frames;
  } cases[] = {
      {"F1\r\n\n  F2  ", {"F1", "F2"}},
      {"a\nb\n", {"a", "b"}},
      {" \r\n\t\n", {}},
      {"", {}},
      {"one", {"one"}},
      {"x\r\r\ny", {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_frames(c.message), c.frames) << c.message;
}

}  // namespace
}  // namespace quarn::rpc
