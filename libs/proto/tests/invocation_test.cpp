#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proto/invocation.h"

namespace quarn::proto {
namespace {

constexpr std::string_view kReviewLink =
    "[/review](mirravel-light-invoke:7b226b696e64223a22636f6d6d616e64222c226e616d65223a22726576696577227d)";

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Invocation command(std::string name) { return Invocation{Invocation::Command{std::move(name)}}; }

Invocation skill(std::string name, std::string path, std::optional<SkillCommand> cmd = std::nullopt) {
  return Invocation{Invocation::Skill{std::move(name), std::move(path), std::move(cmd)}};
}

const HarnessId kAll[] = {HarnessId::Kind::ClaudeCode, HarnessId::Kind::Codex,    HarnessId::Kind::Cursor,
                          HarnessId::Kind::Devin,      HarnessId::Kind::Grok,     HarnessId::Kind::Hermes,
                          HarnessId::Kind::Fx,         HarnessId::Kind::Pi,       HarnessId::Kind::Opencode,
                          HarnessId::Kind::Antigravity, HarnessId::Kind::Muse,    HarnessId::Kind::Mock};

TEST(Invocation, CommandLinkAndHarnessPrompts) {
  EXPECT_EQ(command("review").to_json(), R"({"kind":"command","name":"review"})");
  EXPECT_EQ(command("review").link(), kReviewLink);
  for (const HarnessId& h : kAll) {
    std::string want = h.kind() == HarnessId::Kind::Codex ? std::string(kReviewLink) : "/review";
    EXPECT_EQ(harness_prompt(kReviewLink, h), want) << h.debug_string();
  }
  HarnessId registry = *HarnessId::from_slug("acp.gemini");
  EXPECT_EQ(harness_prompt(std::string(kReviewLink) + " src/", registry), "/review src/");

  auto links = invocation_links(std::string("run ") + std::string(kReviewLink));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].range, (ByteRange{4, 4 + kReviewLink.size()}));
  EXPECT_EQ(links[0].invocation, command("review"));
}

TEST(Invocation, OnlyCanonicalLinksCount) {
  auto link_for = [](std::string_view label, std::string_view payload) {
    return "[" + std::string(label) + "](mirravel-light-invoke:" + std::string(payload) + ")";
  };
  std::string upper = std::string(kReviewLink);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f' && &c > upper.data() + 30) c = static_cast<char>(c - 32);
  }
  const std::string cases[] = {
      upper,
      link_for("/review", hex(R"({"kind": "command","name":"review"})")),
      link_for("/review", hex(R"({"name":"review","kind":"command"})")),
      link_for("/other", hex(R"({"kind":"command","name":"review"})")),
      link_for("$pdf", hex(R"({"kind":"skill","name":"pdf","path":"/p","command":null})")),
      link_for("/review", hex(R"({"kind":"command","name":"review"})").substr(1)),
      link_for("/a b", hex(R"({"kind":"command","name":"a b"})")),
      link_for("$pdf", hex(R"({"kind":"skill","name":"pdf","path":""})")),
      link_for("$pdf", hex("{\"kind\":\"skill\",\"name\":\"pdf\",\"path\":\"/a\\nb\"}")),
      link_for("$pdf", hex(R"({"kind":"skill","name":"pdf","path":"/p","command":{"name":"a b","harness":"codex"}})")),
      link_for("$pdf", hex(R"({"kind":"skill","name":"pdf","path":"/p","command":{"name":"pdf","harness":"nope"}})")),
      link_for("/x", hex(R"({"kind":"other","name":"x"})")),
      "`" + std::string(kReviewLink) + "`",
      "![" + std::string(kReviewLink) + "](p.png)",
      "<mirravel-light-invoke:" + hex(R"({"kind":"command","name":"review"})") + ">",
  };
  for (const std::string& text : cases) {
    EXPECT_TRUE(invocation_links(text).empty()) << text;
    EXPECT_EQ(harness_prompt(text, HarnessId::Kind::ClaudeCode), text);
  }
}

TEST(Invocation, Json) {
  Invocation s = skill("pdf", "opencode-skill:pdf", SkillCommand{"pdf", HarnessId::Kind::Opencode});
  EXPECT_EQ(s.to_json(),
            R"({"kind":"skill","name":"pdf","path":"opencode-skill:pdf","command":{"name":"pdf","harness":"opencode"}})");
  EXPECT_EQ(Invocation::from_json(s.to_json()), s);
  EXPECT_EQ(skill("x\"\\\n\x01é/", "/p").to_json(), "{\"kind\":\"skill\",\"name\":\"x\\\"\\\\\\n\\u0001é/\",\"path\":\"/p\"}");

  EXPECT_EQ(Invocation::from_json(R"( {"name":"r","extra":[1],"kind":"command"} )"), command("r"));
  EXPECT_EQ(Invocation::from_json(R"({"kind":"skill","name":"p","path":"/p","command":null})"), skill("p", "/p"));
  EXPECT_FALSE(Invocation::from_json(R"({"kind":"command","name":"r","name":"s"})"));
  EXPECT_FALSE(Invocation::from_json(R"({"kind":"command"})"));
  EXPECT_FALSE(Invocation::from_json(R"({"kind":"command","name":7})"));
  EXPECT_FALSE(Invocation::from_json(R"({"kind":"skill","name":"p"})"));
  EXPECT_FALSE(Invocation::from_json(R"({"kind":"command","name":"r"} x)"));
  EXPECT_FALSE(Invocation::from_json(R"({"name":"r"})"));
  EXPECT_FALSE(Invocation::from_json(R"(["command","r"])"));
  EXPECT_TRUE(Invocation::from_json(R"({"kind":"command","name":"r","name":"s"})")
                  .error()
                  .starts_with("duplicate field `name`"));
}

TEST(Invocation, SkillPrompts) {
  Invocation fs = skill("pdf", "/work/my skills/pdf/SKILL.md");
  EXPECT_EQ(fs.prompt_text(), "[$pdf](/work/my%20skills/pdf/SKILL.md)");
  EXPECT_EQ(harness_prompt(fs.link(), HarnessId::Kind::ClaudeCode), "Use the skill [$pdf](/work/my%20skills/pdf/SKILL.md)");
  EXPECT_EQ(skill_link_target("/a b:c%d~é"), "/a%20b:c%25d~%C3%A9");

  Invocation native = skill("pdf", "opencode-skill:pdf", SkillCommand{"pdf", HarnessId::Kind::Opencode});
  EXPECT_EQ(native.prompt_text(), "pdf");
  std::string link = native.link();
  EXPECT_EQ(harness_prompt(link, HarnessId::Kind::Opencode), "/pdf");
  EXPECT_EQ(harness_prompt(" \n\t\r\n" + link + " now", HarnessId::Kind::Opencode), " \n\t\r\n/pdf now");
  EXPECT_EQ(harness_prompt("please " + link, HarnessId::Kind::Opencode), "please Use the skill /pdf");
  EXPECT_EQ(harness_prompt(link, HarnessId::Kind::ClaudeCode), "Use the skill pdf");
  EXPECT_EQ(harness_prompt(link, HarnessId::Kind::Codex), link);

  auto refused = validate_harness_invocations("x " + link, HarnessId::Kind::ClaudeCode);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Skill $pdf is native to Opencode and cannot be sent to ClaudeCode");
  EXPECT_TRUE(validate_harness_invocations(link, HarnessId::Kind::Opencode));
  HarnessId registry = *HarnessId::from_slug("acp.gemini");
  EXPECT_EQ(validate_harness_invocations(link, registry).error().message(),
            "Skill $pdf is native to Opencode and cannot be sent to Registry(\"acp.gemini\")");
  Invocation reg_native = skill("s", "harness-skill:s", SkillCommand{"s", registry});
  EXPECT_EQ(validate_harness_invocations(reg_native.link(), HarnessId::Kind::Pi).error().message(),
            "Skill $s is native to Registry(\"acp.gemini\") and cannot be sent to Pi");
  // Commands, skills without a command and file-system skills always pass.
  std::string fine = command("review").link() + fs.link() +
                     skill("q", "/q", SkillCommand{"q", HarnessId::Kind::Opencode}).link();
  EXPECT_TRUE(validate_harness_invocations(fine, HarnessId::Kind::ClaudeCode));

  Invocation own = skill("pdf", "/s/pdf.md", SkillCommand{"pdf-run", HarnessId::Kind::ClaudeCode});
  EXPECT_EQ(harness_prompt(own.link(), HarnessId::Kind::ClaudeCode), "/pdf-run");
  EXPECT_EQ(harness_prompt("go " + own.link(), HarnessId::Kind::ClaudeCode), "go Use the skill [$pdf](/s/pdf.md)");
  EXPECT_EQ(harness_prompt(own.link(), HarnessId::Kind::Cursor), "Use the skill [$pdf](/s/pdf.md)");
  // An earlier link counts as text before the second one.
  EXPECT_EQ(harness_prompt(own.link() + own.link(), HarnessId::Kind::ClaudeCode),
            "/pdf-runUse the skill [$pdf](/s/pdf.md)");
}

TEST(Invocation, BacktickNamesAndAdjacentLinks) {
  Invocation odd = command("a`b");
  std::string link = odd.link();
  EXPECT_TRUE(link.starts_with("[/a\\`b]("));
  std::string bare = link;
  bare.erase(bare.find('\\'), 1);
  EXPECT_EQ(invocation_links(link).size(), 1u);
  EXPECT_EQ(invocation_links(bare).size(), 1u);

  std::string two = command("a").link() + command("b").link();
  EXPECT_EQ(harness_prompt(two, HarnessId::Kind::Mock), "/a/b");
  EXPECT_EQ(invocation_prompt(two), "/a/b");
}

TEST(Invocation, PromptRewritesMentionsInOrder) {
  std::string text = "[n](mirravel-light-chat:c1) [f.md](mirravel-light-file:f.md) [Image 1](mirravel-light-image:1) " +
                     command("go").link();
  EXPECT_EQ(harness_prompt(text, HarnessId::Kind::ClaudeCode),
            "the Mirravel chat \"n\" (chat id c1; read it with the Mirravel read_chat tool) [f.md](f.md) Image 1 /go");
  EXPECT_EQ(harness_prompt(text, HarnessId::Kind::Codex),
            "the Mirravel chat \"n\" (chat id c1; read it with the Mirravel read_chat tool) [f.md](f.md) Image 1 " +
                command("go").link());
  EXPECT_EQ(invocation_prompt(text),
            "[n](mirravel-light-chat:c1) [f.md](mirravel-light-file:f.md) Image 1 /go");
  std::string plain = "no invocations [f.md](mirravel-light-file:f.md)";
  EXPECT_EQ(harness_prompt(plain, HarnessId::Kind::Grok), "no invocations [f.md](f.md)");
}

TEST(Invocation, LeadingCommand) {
  using Result = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string prompt;
    Result want;
  };
  const Case cases[] = {
      {"  /review  src/main.rs  ", Result{{"review", "src/main.rs"}}},
      {"/review", Result{{"review", ""}}},
      {"\n\n   /x", Result{{"x", ""}}},
      {"\r\n /x a\nb ", Result{{"x", "a\nb"}}},
      {"/x\xc2\xa0" "arg", Result{{"x", "arg"}}},
      {"    /x", std::nullopt},
      {"\t/x", std::nullopt},
      {"/ x", std::nullopt},
      {"x /y", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(leading_command(c.prompt), c.want) << c.prompt;
}

TEST(Invocation, NameRules) {
  for (std::string_view ok : {"review", "ü-x", "a/b", "$"}) EXPECT_TRUE(valid_invocation_name(ok)) << ok;
  for (std::string_view bad : {"a b", "", "a\xc2\xa0" "b", "a\x01", "a\xe2\x80\x83"}) {
    EXPECT_FALSE(valid_invocation_name(bad)) << bad;
  }
  for (std::string_view ok : {"pdf.v2:run_1", "ünï", "x-1", "\xd9\xa3"}) EXPECT_TRUE(valid_skill_command_name(ok)) << ok;
  for (std::string_view bad : {"a b", "a/b", "", "a$"}) EXPECT_FALSE(valid_skill_command_name(bad)) << bad;
  EXPECT_TRUE(valid_skill_path("/a b/c"));
  EXPECT_FALSE(valid_skill_path(""));
  EXPECT_FALSE(valid_skill_path("/a\nb"));
}

}  // namespace
}  // namespace quarn::proto
