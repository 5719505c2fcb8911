#include <gtest/gtest.h>

#include <cmath>

#include "base/json/codec.h"

namespace {

using namespace quarn::json;

struct Pin {
  std::string session_id;
  std::optional<std::string> after;
  std::optional<std::string> before;
};

struct Section {
  std::string id;
  std::string name;
  std::vector<std::string> session_ids;
  bool collapsed = false;
};

enum class Level { kLow, kMedium, kHigh };

struct Settings {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<Level> level;
  std::map<std::string, Value> options;
  bool auto_approve = false;
  uint16_t port = 0;
  std::vector<float> weights;
};

}  // namespace

template <>
struct quarn::json::Codec<Pin> : Record<Pin> {
  static constexpr std::string_view kName = "Pin";
  static constexpr std::string_view kExpecting = "struct variant SidebarPinChange::Pin";
  static constexpr auto kFields = std::tuple{
      field("sessionId", &Pin::session_id),
      field("after", &Pin::after),
      field("before", &Pin::before),
  };
};

template <>
struct quarn::json::Codec<Section> : Record<Section> {
  static constexpr std::string_view kName = "SidebarSection";
  static constexpr auto kFields = std::tuple{
      field("id", &Section::id),
      field("name", &Section::name),
      field("session_ids", &Section::session_ids).or_default(),
      field("collapsed", &Section::collapsed).or_default(),
  };
};

template <>
struct quarn::json::Codec<Level> : EnumCodec<Level> {
  static constexpr std::array kNames = {
      std::pair{Level::kLow, std::string_view("low")},
      std::pair{Level::kMedium, std::string_view("medium")},
      std::pair{Level::kHigh, std::string_view("high")},
  };
};

template <>
struct quarn::json::Codec<Settings> : Record<Settings> {
  static constexpr std::string_view kName = "Settings";
  static constexpr auto kFields = std::tuple{
      field("prompt", &Settings::prompt),
      field("model", &Settings::model),
      field("level", &Settings::level).skip_if_none(),
      field("modelOptions", &Settings::options).or_default(),
      field("autoApprove", &Settings::auto_approve).or_default(),
      field("port", &Settings::port).or_default().skip_if(+[](const uint16_t& p) { return p == 0; }),
      field("weights", &Settings::weights).or_default().skip_if_empty(),
  };
};

namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto r = from_str<T>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().text();
}

template <class T>
std::string value_error_of(std::string_view text) {
  auto v = parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto r = from_value<T>(*v);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().text();
}

TEST(JsonWriter, NumbersPrintInShortestRoundTripForm) {
  struct Case {
    Value v;
    const char* text;
  };
  const Case cases[] = {
      {Value(0.1), "0.1"},
      {Value(1.0), "1.0"},
      {Value(-2.5), "-2.5"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e16"},
      {Value(0.00001), "0.00001"},
      {Value(1e-6), "1e-6"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(123456789012345680000.0), "1.2345678901234568e20"},
      {Value(0.3), "0.3"},
      {Value(std::nan("")), "null"},
      {Value(INFINITY), "null"},
      {Value(int64_t{-7}), "-7"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(static_cast<double>(f32_as_f64(0.1f))), "0.1"},
      {Value(static_cast<double>(f32_as_f64(16777217.0f))), "16777216.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.v), c.text);
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f64(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(JsonWriter, StringsEscapeOnlyWhatTheyMust) {
  EXPECT_EQ(quote("a\"b\\c\n\t\x01/é"), "\"a\\\"b\\\\c\\n\\t\\u0001/é\"");
  Value v = {{"b", 1}, {"a", {true, nullptr, "x"}}};
  EXPECT_EQ(write(v), R"({"b":1,"a":[true,null,"x"]})");
  EXPECT_EQ(write_pretty(v), "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(write_pretty(Value(Object{})), "{}");
}

// Arrays nested `levels` deep, the innermost holding an object.
Value nested(int levels) {
  Value v = Object{{"a", 1}};
  for (int k = 1; k < levels; ++k) {
    Value outer = Array{};
    outer.as_array().push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(JsonWriter, RefusesWhatTheReaderWouldRefuseAsTooDeep) {
  // As deep as the reader takes: written, and read back.
  auto text = try_write(nested(kMaxDepth));
  ASSERT_TRUE(text);
  EXPECT_TRUE(parse_value(*text));
  EXPECT_TRUE(try_write_pretty(nested(kMaxDepth)));

  for (int levels : {kMaxDepth + 1, 2000}) {
    Value deep = nested(levels);
    auto r = try_write(deep);
    ASSERT_FALSE(r) << levels;
    EXPECT_EQ(std::string(r.error().what()).rfind("recursion limit exceeded", 0), 0u);
    EXPECT_FALSE(try_write_pretty(deep)) << levels;
    std::string out = "kept";
    EXPECT_FALSE(try_write_to(out, deep));
    EXPECT_EQ(out, "kept");
    EXPECT_THROW((void)write(deep), WriteError);
    EXPECT_THROW((void)write_pretty(deep), WriteError);
    // A deep value beside a shallow one is refused as well.
    Value pair = Object{{"shallow", 1}, {"deep", std::move(deep)}};
    EXPECT_FALSE(try_write(pair));
  }
}

TEST(JsonParse, RepeatedKeysAreFoundInLargeObjects) {
  std::string text = "{";
  for (int k = 0; k < 40; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  text += "\"k5\":\"again\",\"k39\":\"last\",\"k40\":40}";
  auto v = parse_value(text);
  ASSERT_TRUE(v);
  const auto& o = v->get_object();
  ASSERT_EQ(o.size(), 41u);
  EXPECT_EQ(o.at("k5"), "again");
  EXPECT_EQ(o.at("k39"), "last");
  EXPECT_EQ(o.begin()->key(), "k0");
  EXPECT_EQ((o.begin() + 40)->key(), "k40");

  // The record reader still names a field given twice behind many unknown keys.
  std::string record = R"({"prompt":"a",)";
  for (int k = 0; k < 40; ++k) record += "\"x" + std::to_string(k) + "\":0,";
  record += R"("prompt":"b"})";
  auto r = from_str<Settings>(record);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `prompt`");
}

TEST(JsonParse, SyntaxErrorsNameTheProblemAndPlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"a\\q\"", "invalid escape at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  std::string deep(200, '[');
  EXPECT_EQ(parse(deep).error().message, "recursion limit exceeded");
}

TEST(JsonParse, NumbersKeepTheirKind) {
  auto v = parse_value("[1,-1,9223372036854775808,1.5,18446744073709551616,\"\\ud83d\\ude00\"]");
  ASSERT_TRUE(v);
  const auto& a = v->get_array();
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_TRUE(a[1].is_int64());
  EXPECT_TRUE(a[2].is_uint64());
  EXPECT_TRUE(a[3].is_double());
  EXPECT_TRUE(a[4].is_double());
  EXPECT_EQ(a[5].get_string(), "\xF0\x9F\x98\x80");
}

TEST(JsonCodec, RecordRoundTripFollowsTheWriteRules) {
  auto r = from_str<Settings>(R"({"prompt":"p","level":"high","weights":[0.1]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->level, Level::kHigh);
  EXPECT_EQ(to_string(*r), R"({"prompt":"p","model":null,"level":"high","modelOptions":{},"autoApprove":false,"weights":[0.1]})");
  Settings s;
  s.prompt = "q";
  s.port = 8;
  EXPECT_EQ(to_string(s), R"({"prompt":"q","model":null,"modelOptions":{},"autoApprove":false,"port":8})");
}

TEST(JsonCodec, ReaderMessagesFromText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "missing field `prompt` at line 1 column 2"},
      {R"({"prompt":7})", "invalid type: integer `7`, expected a string at line 1 column 11"},
      {R"({"prompt":"a","prompt":"b"})", "duplicate field `prompt` at line 1 column 22"},
      {R"({"prompt":"a","level":"Top"})", "unknown variant `Top`, expected one of `low`, `medium`, `high` at line 1 column 27"},
      {R"({"prompt":"a","level":3})", "expected value at line 1 column 23"},
      {R"({"prompt":"a","autoApprove":null})", "invalid type: null, expected a boolean at line 1 column 32"},
      {R"({"prompt":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 26"},
      {R"({"prompt":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 23"},
      {R"({"prompt":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 24"},
      {R"({"prompt":[1]})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"prompt":"a","modelOptions":[]})", "invalid type: sequence, expected a map at line 1 column 29"},
      {R"({"prompt":"a","weights":{}})", "invalid type: map, expected a sequence at line 1 column 24"},
      {"7", "invalid type: integer `7`, expected struct Settings at line 1 column 1"},
      {"\"s\"", "invalid type: string \"s\", expected struct Settings at line 1 column 3"},
      {"{\n\"prompt\": \"a\",\n\"model\": false\n}", "invalid type: boolean `false`, expected a string at line 3 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Settings>(c.text), c.error) << c.text;
  EXPECT_EQ(value_error_of<Settings>(R"({"prompt":"a","level":3})"),
            "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(value_error_of<Settings>("null"), "invalid type: null, expected struct Settings");
}

TEST(JsonCodec, PositionalForm) {
  auto p = from_str<Pin>(R"(["c1",null,"c2"])");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->session_id, "c1");
  EXPECT_EQ(p->before, "c2");
  EXPECT_EQ(value_error_of<Pin>(R"(["c1"])"),
            "invalid length 1, expected struct variant SidebarPinChange::Pin with 3 elements");
  EXPECT_EQ(error_of<Pin>(R"(["c1"])"),
            "invalid length 1, expected struct variant SidebarPinChange::Pin with 3 elements at line 1 column 6");
  EXPECT_EQ(value_error_of<Pin>(R"(["c1",null,null,1])"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(error_of<Pin>(R"(["c1",null,null,1])"), "trailing characters at line 1 column 17");
  // Optional fields without a default may be left out of the object form only.
  auto o = from_str<Pin>(R"({"sessionId":"c1"})");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->after);

  auto s = from_value<Section>(*parse_value(R"(["s1","Work"])"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->collapsed);
  EXPECT_EQ(value_error_of<Section>(R"(["s1"])"),
            "invalid length 1, expected struct SidebarSection with 4 elements");
  EXPECT_EQ(value_error_of<Section>(R"({"id":"s1","name":"n","collapsed":null})"),
            "invalid type: null, expected a boolean");
}

struct Unpin {
  std::string session_id;
};

}  // namespace

template <>
struct quarn::json::Codec<Unpin> : Record<Unpin> {
  static constexpr std::string_view kName = "Unpin";
  static constexpr std::string_view kExpecting = "struct variant SidebarPinChange::Unpin";
  static constexpr auto kFields = std::tuple{field("sessionId", &Unpin::session_id)};
};

namespace {

constexpr std::string_view kActions[] = {"pin", "move", "unpin", "section"};

std::string tagged_error(std::string_view text) {
  auto v = parse_value(text);
  // As the body of an outer tagged record, where index tags are accepted.
  In in = In(*v).as_content();
  auto tag = read_tag(in, "action", kActions, "SidebarPinChange");
  if (!tag) return tag.error().text();
  auto body = *tag == 0 ? read_tagged_body<Pin>(in).error().text()
                        : read_tagged_body<Unpin>(in).error().text();
  return body;
}

TEST(JsonCodec, InternallyTaggedRecords) {
  auto v = parse_value(R"({"sessionId":"c1","action":"unpin"})");
  In in(*v);
  auto tag = read_tag(in, "action", kActions, "SidebarPinChange");
  ASSERT_TRUE(tag);
  EXPECT_EQ(*tag, 2u);
  auto u = read_tagged_body<Unpin>(in);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->session_id, "c1");

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"sessionId":"c1"})", "missing field `action`"},
      {"[]", "missing field `action`"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum SidebarPinChange"},
      {R"({"action":"Pin"})", "unknown variant `Pin`, expected one of `pin`, `move`, `unpin`, `section`"},
      {R"({"action":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"action":null})", "invalid type: null, expected variant identifier"},
      {R"(["pin","c1"])", "invalid length 1, expected struct variant SidebarPinChange::Pin with 3 elements"},
      {R"(["unpin","c1",2])", "invalid length 2, expected 1 element in sequence"},
      {R"({"action":"unpin"})", "missing field `sessionId`"},
  };
  for (const auto& c : cases) EXPECT_EQ(tagged_error(c.text), c.error) << c.text;

  EXPECT_EQ(write(write_tagged("action", "unpin", to_value(Unpin{"c1"}))),
            R"({"action":"unpin","sessionId":"c1"})");
}

TEST(JsonCodec, TaggedErrorsFromTextTakeTheRecordsEnd) {
  auto p = parse(R"({"action":"unpin", "sessionId":7})");
  In in(*p);
  ASSERT_TRUE(read_tag(in, "action", kActions, "SidebarPinChange"));
  EXPECT_EQ(read_tagged_body<Unpin>(in).error().text(),
            "invalid type: integer `7`, expected a string at line 1 column 33");

  // A repeated field of the buffered record is still refused.
  auto twice = parse(R"({"action":"unpin","sessionId":"a","sessionId":"b"})");
  In in2(*twice);
  ASSERT_TRUE(read_tag(in2, "action", kActions, "SidebarPinChange"));
  EXPECT_EQ(read_tagged_body<Unpin>(in2).error().text(),
            "duplicate field `sessionId` at line 1 column 50");
}

}  // namespace

namespace {

enum class Action { kCommit, kCancel, kDiscard, kReleaseUnchanged };
enum class Pair { kA, kB };
enum class Single { kOnly };

}  // namespace

template <>
struct quarn::json::Codec<Action> : EnumCodec<Action> {
  static constexpr std::array kNames = {
      std::pair{Action::kCommit, std::string_view("commit")},
      std::pair{Action::kCancel, std::string_view("cancel")},
      std::pair{Action::kDiscard, std::string_view("discard")},
      std::pair{Action::kReleaseUnchanged, std::string_view("releaseUnchanged")},
  };
};
template <>
struct quarn::json::Codec<Pair> : EnumCodec<Pair> {
  static constexpr std::array kNames = {std::pair{Pair::kA, std::string_view("a")},
                                        std::pair{Pair::kB, std::string_view("b")}};
};
template <>
struct quarn::json::Codec<Single> : EnumCodec<Single> {
  static constexpr std::array kNames = {std::pair{Single::kOnly, std::string_view("only")}};
};

namespace {

// Every message form the system's readers produce, from held values.
TEST(JsonCodec, EveryErrorFormOfTheRecordReader) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* json;
    const char* error;
  };
  auto settings = [](std::string_view t) { return value_error_of<Settings>(t); };
  auto action = [](std::string_view t) { return value_error_of<Action>(t); };
  const Case cases[] = {
      {settings, "{}", "missing field `prompt`"},
      {settings, R"({"prompt":null})", "invalid type: null, expected a string"},
      {settings, R"({"prompt":7})", "invalid type: integer `7`, expected a string"},
      {settings, R"({"prompt":"a","autoApprove":null})", "invalid type: null, expected a boolean"},
      {settings, R"({"prompt":"a","weights":null})", "invalid type: null, expected a sequence"},
      {settings, R"({"prompt":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
      {settings, R"({"prompt":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
      {settings, "[]", "invalid length 0, expected struct Settings with 7 elements"},
      {settings, "true", "invalid type: boolean `true`, expected struct Settings"},
      {action, R"("Commit")", "unknown variant `Commit`, expected one of `commit`, `cancel`, `discard`, `releaseUnchanged`"},
      {action, "{}", "invalid value: map, expected map with a single key"},
      {action, R"({"commit":null,"cancel":null})", "invalid value: map, expected map with a single key"},
      {action, R"({"commit":1})", "invalid type: integer `1`, expected unit"},
      {action, "3", "invalid type: integer `3`, expected string or map"},
      {action, "null", "invalid type: null, expected string or map"},
      {[](std::string_view t) { return value_error_of<Pair>(t); }, R"("c")", "unknown variant `c`, expected `a` or `b`"},
      {[](std::string_view t) { return value_error_of<Single>(t); }, R"("c")", "unknown variant `c`, expected `only`"},
      {[](std::string_view t) { return value_error_of<Usize>(t); }, "-1", "invalid value: integer `-1`, expected usize"},
      {[](std::string_view t) { return value_error_of<Usize>(t); }, "1.5", "invalid type: floating point `1.5`, expected usize"},
      {[](std::string_view t) { return value_error_of<int64_t>(t); }, "null", "invalid type: null, expected i64"},
      {[](std::string_view t) { return value_error_of<int64_t>(t); }, "1.5", "invalid type: floating point `1.5`, expected i64"},
      {[](std::string_view t) { return value_error_of<int64_t>(t); }, R"("7")", "invalid type: string \"7\", expected i64"},
      {[](std::string_view t) { return value_error_of<int64_t>(t); }, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {[](std::string_view t) { return value_error_of<int32_t>(t); }, "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {[](std::string_view t) { return value_error_of<int32_t>(t); }, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {[](std::string_view t) { return value_error_of<int8_t>(t); }, "-129", "invalid value: integer `-129`, expected i8"},
      {[](std::string_view t) { return value_error_of<uint64_t>(t); }, "null", "invalid type: null, expected u64"},
      {[](std::string_view t) { return value_error_of<uint64_t>(t); }, "2.0", "invalid type: floating point `2.0`, expected u64"},
      {[](std::string_view t) { return value_error_of<std::string>(t); }, R"({"a":1})", "invalid type: map, expected a string"},
      {[](std::string_view t) { return value_error_of<std::string>(t); }, R"(["a"])", "invalid type: sequence, expected a string"},
      {[](std::string_view t) { return value_error_of<bool>(t); }, R"("a\"b")", "invalid type: string \"a\\\"b\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
  auto ok = from_value<Action>(*parse_value(R"({"commit":null})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Action::kCommit);
}

}  // namespace
