#include "adapters/claude/wire.h"

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/writer.h"

namespace quarn::claude {
namespace {

template <class T>
const T& as(const Frame& f) {
  return std::get<T>(f.kind);
}

TEST(ClaudeLines, InitializeAndRequestsAreExact) {
  EXPECT_EQ(initialize_request_line(kInitializeRequestId),
            R"({"type":"control_request","request_id":"mirravel_light_initialize","request":{"subtype":"initialize","perTaskStopAffordance":true}})");
  EXPECT_EQ(interrupt_request_line("int_1"),
            R"({"type":"control_request","request_id":"int_1","request":{"subtype":"interrupt"}})");
  EXPECT_EQ(stop_turn_request_line("mirravel_light_stop_1"),
            R"({"type":"control_request","request_id":"mirravel_light_stop_1","request":{"subtype":"interrupt","cancel_queued":true}})");
  EXPECT_EQ(stop_task_request_line("s", "t9"),
            R"({"type":"control_request","request_id":"s","request":{"subtype":"stop_task","task_id":"t9"}})");
  EXPECT_EQ(set_model_request_line("m", std::nullopt),
            R"({"type":"control_request","request_id":"m","request":{"subtype":"set_model","model":null}})");
  EXPECT_EQ(set_model_request_line("m", std::string("opus")),
            R"({"type":"control_request","request_id":"m","request":{"subtype":"set_model","model":"opus"}})");
  EXPECT_EQ(set_permission_mode_line("p", "plan"),
            R"({"type":"control_request","request_id":"p","request":{"subtype":"set_permission_mode","mode":"plan"}})");
  auto settings = json::parse_value(R"({"z":1,"a":2})");
  EXPECT_EQ(apply_flag_settings_line("s1", *settings),
            R"({"type":"control_request","request_id":"s1","request":{"subtype":"apply_flag_settings","settings":{"z":1,"a":2}}})");
}

TEST(ClaudeLines, UserContent) {
  EXPECT_EQ(prompt_line("", "u1", {}),
            R"({"type":"user","uuid":"u1","message":{"role":"user","content":""},"parent_tool_use_id":null})");
  EXPECT_EQ(prompt_line("a\n\"b\\ é", "u1", {}),
            "{\"type\":\"user\",\"uuid\":\"u1\",\"message\":{\"role\":\"user\",\"content\":\"a\\n\\\"b\\\\ é\"},"
            "\"parent_tool_use_id\":null}");
  std::vector<ImageBlock> images{{"image/png", "AAA="}, {"image/jpeg", "BBB="}};
  EXPECT_EQ(prompt_line("look", "u2", images),
            R"({"type":"user","uuid":"u2","message":{"role":"user","content":[)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA="}},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"BBB="}},)"
            R"({"type":"text","text":"look"}]},"parent_tool_use_id":null})");
  EXPECT_EQ(json::write(user_content("", {images[0]}).as_array().back()), R"({"type":"text","text":""})");
  EXPECT_EQ(steer_message_line_with_images("go", "u3", true, {}),
            R"({"type":"user","uuid":"u3","priority":"now","message":{"role":"user","content":"go"},"parent_tool_use_id":null})");
  EXPECT_NE(steer_message_line_with_images("go", "u3", false, {}).find(R"("priority":"next")"), std::string::npos);
}

TEST(ClaudeLines, ControlResponses) {
  auto input = json::parse_value(R"({"z":1,"a":{"k":2}})");
  EXPECT_EQ(control_response_line("r1", allow_response(*input)),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"behavior":"allow","updatedInput":{"z":1,"a":{"k":2}}}}})");
  EXPECT_EQ(json::write(allow_with_mode_response(json::Value(json::Object()), "acceptEdits")),
            R"({"behavior":"allow","updatedInput":{},"updatedPermissions":[{"type":"setMode","mode":"acceptEdits","destination":"session"}]})");
  EXPECT_EQ(json::write(deny_response("no")), R"({"behavior":"deny","message":"no"})");
  EXPECT_EQ(control_error_line("r2", "bad"),
            R"({"type":"control_response","response":{"subtype":"error","request_id":"r2","error":"bad"}})");
}

TEST(ClaudeLines, ControlResponseErrorText) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"type":"control_response","response":{"subtype":"success"}})", std::nullopt},
      {R"({"type":"control_response","response":{"subtype":"error","error":"   "}})", "the request failed"},
      {R"({"type":"control_response","response":{"subtype":"error"}})", "the request failed"},
      {R"({"type":"control_response","response":{"subtype":"error","error":[1]}})", "the request failed"},
      {R"({"type":"control_response","response":{"subtype":"error","error":" no model "}})", "no model"},
      {R"({"type":"control_response","response":{"subtype":"error","error":{"message":""}}})", ""},
      {R"({"type":"control_response","response":{"subtype":"error","error":{"code":5}}})", R"({"code":5})"},
  };
  for (const auto& c : cases) {
    auto f = parse_frame(c.line);
    ASSERT_TRUE(f) << c.line;
    EXPECT_EQ(error_message(as<ControlResponseFrame>(*f).response), c.want) << c.line;
  }
}

TEST(ClaudeFrames, NullsAliasesAndOthers) {
  auto sys = parse_frame(R"({"type":"system","subtype":"init","model":null,"cwd":"/w","attempt":null,"taskId":"k"})");
  ASSERT_TRUE(sys);
  EXPECT_EQ(as<SystemFrame>(*sys).model, "");
  EXPECT_EQ(as<SystemFrame>(*sys).cwd, "/w");
  EXPECT_EQ(as<SystemFrame>(*sys).task_id, "k");
  EXPECT_FALSE(as<SystemFrame>(*sys).attempt);

  auto dup = parse_frame(R"({"type":"user","isMeta":true,"is_meta":false})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("`isMeta`"), std::string::npos) << dup.error().message;

  for (const char* other : {R"({"type":"nope"})", R"({"x":1})", "[1,2]", "\"text\"", "7", R"({"type":5})"}) {
    auto f = parse_frame(other);
    ASSERT_TRUE(f) << other;
    EXPECT_TRUE(std::holds_alternative<OtherFrame>(f->kind)) << other;
  }
  EXPECT_FALSE(parse_frame("plain text"));
  EXPECT_FALSE(parse_frame(""));

  auto repeated = parse_frame(R"({"type":"user","type":"result","subtype":"success"})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(as<ResultFrame>(*repeated).subtype, "success");

  auto ev = parse_frame(R"({"type":"stream_event","event":null})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(as<StreamEventFrame>(*ev).event.type, "");

  auto arr = parse_frame(R"({"type":"command_lifecycle","command_uuid":"c","state":"queued","extra":[null]})");
  ASSERT_TRUE(arr);
  EXPECT_EQ(as<CommandLifecycleFrame>(*arr).state, "queued");

  auto positional = read_content_block(*json::parse_value(R"(["text","hi"])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->text, "hi");
  EXPECT_FALSE(read_content_block(*json::parse_value(R"(["a","b","c","d","e",null,"g",true,null,1])")));
  auto bad = read_message_frame(json::Value(3));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("struct MessageFrame"), std::string::npos);
}

TEST(ClaudeFrames, ResultSalvage) {
  struct Case {
    const char* line;
    bool salvaged;
    bool is_error;
  };
  const Case cases[] = {
      {R"({"type":"result","subtype":"success","is_error":true,"result":"cut off he)", true, true},
      {R"({"type":"result","subtype":"success","is_error": true,"result":"cut off he)", true, false},
      {R"({"type":"result","usage":{"input_tokens":-5},"is_error":true})", true, true},
      {R"({"type":"result","modelUsage":[1]})", true, false},
      {R"({"note":"type","type":"result","result":"cut)", true, false},
      {R"({"type":"result","subtype":"success","is_error":true})", false, true},
  };
  for (const auto& c : cases) {
    auto f = parse_frame(c.line);
    ASSERT_TRUE(f) << c.line;
    const auto& r = as<ResultFrame>(*f);
    EXPECT_EQ(r.salvaged, c.salvaged) << c.line;
    EXPECT_EQ(r.is_error, c.is_error) << c.line;
    if (c.salvaged) {
      EXPECT_EQ(r.subtype, "");
      EXPECT_FALSE(r.result);
    }
  }
  EXPECT_FALSE(parse_frame(R"({"type":"assistant","message":{"content":"cut)"));
  EXPECT_FALSE(parse_frame(R"({"x":{"type":"result"},"y":"cut)"));
  EXPECT_FALSE(looks_like_result_line(R"(}{"type":"result")"));
}

TEST(ClaudeFrames, SurrogateRepair) {
  auto lone = parse_frame(R"({"type":"assistant","message":{"content":[{"type":"text","text":"a\ud83d b"}]}})");
  ASSERT_TRUE(lone);
  const auto& content = as<AssistantFrame>(*lone).message.message.content;
  EXPECT_EQ(std::string(content.as_array()[0].as_object().at("text").as_string()), "a\xEF\xBF\xBD b");
  auto pair = parse_json_value(R"("\ud83d\ude00")");
  ASSERT_TRUE(pair);
  EXPECT_EQ(std::string(pair->as_string()), "\xF0\x9F\x98\x80");
  auto low = parse_json_value(R"("\ude00x")");
  ASSERT_TRUE(low);
  EXPECT_EQ(std::string(low->as_string()), "\xEF\xBF\xBDx");
}

TEST(ClaudeFrames, StripNullsKeepsArraysAndOrder) {
  auto v = json::parse_value(R"({"b":null,"a":{"x":null,"y":[null,{"z":null}]},"c":1})");
  strip_nulls(*v);
  EXPECT_EQ(json::write(*v), R"({"a":{"y":[null,{}]},"c":1})");
}

}  // namespace
}  // namespace quarn::claude
