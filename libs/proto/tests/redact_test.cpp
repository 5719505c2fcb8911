#include "proto/redact.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/utf8.h"

namespace quarn::proto {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string output;
};

TEST(RedactTest, OutputTable) {
  const std::string key64 = "password" + std::string(56, 'x');
  const std::string key65 = key64 + "x";
  const Case cases[] = {
      {"empty", "", ""},
      {"white space only", " \t\n  \n", " \t\n  \n"},
      {"key=value", "password=hunter2 ok", "password=[redacted] ok"},
      {"json member", R"({"token": "abc123", "name": "x"})", R"({"token": "[redacted]", "name": "x"})"},
      {"json compact", R"({"api_key":"abc","n":1})", R"({"api_key":"[redacted]","n":1})"},
      {"long option", "run --password=hunter2 now", "run --password=[redacted] now"},
      {"value on next line", "password:\n  hunter2\nnext", "password:\n  [redacted]\nnext"},
      {"key without separator then line break", "password\nhunter2", "password\nhunter2"},
      {"exit code", "exit code: 1", "exit code: 1"},
      {"http code", "HTTP code: 404", "HTTP code: 404"},
      {"code after keyword", "token code: 1234", "token code: [redacted]"},
      {"authorization header", "Authorization: Bearer abc.def ghi\nnext line",
       "Authorization: Bearer [redacted]\nnext line"},
      {"authorization header case", "authorization: BEARER tok more", "authorization: BEARER [redacted]"},
      {"authorization without scheme", "Authorization: abcdef", "Authorization: [redacted]"},
      {"bearer in text", "use (bearer xyz123). then", "use (bearer [redacted]). then"},
      {"basic in text", "Basic dXNlcjpwYXNz", "Basic [redacted]"},
      {"url user part", "see https://user:pass@example.com/path ok", "see https://[redacted]@example.com/path ok"},
      {"url query", "open https://example.com/a?token=x#f", "open https://example.com/a?\u2026"},
      {"url token in path", "https://x.io/ghp_abcdefghijklmnop/y", "https://x.io/[redacted]/y"},
      {"webhook", "https://hooks.slack.com/services/T000/B000/XXXX", "https://hooks.slack.com/[redacted]"},
      {"office webhook", "https://acme.webhook.office.com/webhookb2/abc", "https://acme.webhook.office.com/[redacted]"},
      {"discord webhook", "<https://discord.com/api/webhooks/1/abc>", "<https://discord.com/[redacted]>"},
      {"one-time code", "code=ABCD-1234", "code=[code]"},
      {"quoted code", "state: \"WXYZ-9876\"", "state: \"[code]\""},
      {"bare token", "key is ghp_abcdefghijklmnop", "key is [redacted]"},
      {"openai key", "(sk-proj-abcdef123456)", "([redacted])"},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "[redacted]"},
      {"generic token", "abcdefghijklmnopqrstuvwxyz0123456789", "[redacted]"},
      {"ordinary words stay", "the task-runner ran a risk-free desk-top build", "the task-runner ran a risk-free desk-top build"},
      {"short prefix words stay", "sk-learn xai-sdk pk_id", "sk-learn xai-sdk pk_id"},
      {"quoted value over words", "secret = \"a b c\" done", "secret = \"[redacted]\" done"},
      {"unquoted value is one word", "password: [one two]\nx", "password: [redacted] two]\nx"},
      {"ansi colours", "\x1b[31mpassword=x\x1b[0m", "password=[redacted]"},
      {"spacing kept", "a  b\t\tc \n", "a  b\t\tc \n"},
      {"64-byte key", key64 + "= hunter2", key64 + "= [redacted]"},
      {"65-byte key is no key", key65 + "= hunter2", key65 + "= hunter2"},
      {"comma list", "a,token=x", "a,token=[redacted]"},
      {"object value", "session: { id }", "session: { id }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_output(c.input), c.output) << c.name;
  }
}

TEST(RedactTest, CommandOutputTable) {
  const Case cases[] = {
      {"private key block", "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEabc\nxyz\n-----END RSA PRIVATE KEY-----\nafter\n",
       "before\n[private key redacted]\nafter\n"},
      {"one-line block", "-----BEGIN PRIVATE KEY----- abc -----END PRIVATE KEY-----\nafter",
       "[private key redacted]\nafter"},
      {"block without end", "x\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc\ndef\n", "x\n[private key redacted]\n"},
      {"env assignment", "DATABASE_URL=postgres://u:p@h/db", "DATABASE_URL=[redacted]"},
      {"env name only in command mode", "HOME=/Users/me", "HOME=[redacted]"},
      {"pieces", "db_pwd: abc", "db_pwd: [redacted]"},
      {"webhook key", "SLACK_WEBHOOK_URL=x", "SLACK_WEBHOOK_URL=[redacted]"},
      {"plain words", "task-runner finished in 3s", "task-runner finished in 3s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_command_output(c.input), c.output) << c.name;
  }
  // Output mode leaves ordinary environment assignments alone.
  EXPECT_EQ(redact_output("HOME=/Users/me"), "HOME=/Users/me");
  EXPECT_EQ(redact_output("DATABASE_URL=postgres://u:p@h/db"), "DATABASE_URL=postgres://[redacted]@h/db");
}

TEST(RedactTest, StripAnsi) {
  EXPECT_EQ(strip_ansi("\x1b[1;32mok\x1b[0m!"), "ok!");
  EXPECT_EQ(strip_ansi("ok\x1b[12"), "ok");
  EXPECT_EQ(strip_ansi("a\x1b]0;title\x07" "b"), "ab");
  EXPECT_EQ(strip_ansi("a\x1b]8;;url\x1b\\b"), "ab");
  EXPECT_EQ(strip_ansi("a\x1b]never ends"), "a");
  EXPECT_EQ(strip_ansi("a\x1b" "cb"), "ab");
  EXPECT_EQ(strip_ansi("a\x1b"), "a");
}

TEST(RedactTest, TokenAndCodeShapes) {
  EXPECT_TRUE(looks_like_code("ABCD-1234"));
  EXPECT_TRUE(looks_like_code("AB12-CDEF-GHIJ"));
  EXPECT_FALSE(looks_like_code("ABCD-EFGH"));  // no digit
  EXPECT_FALSE(looks_like_code("ABC-1234"));
  EXPECT_FALSE(looks_like_code("abcd-1234"));
  EXPECT_FALSE(looks_like_code("ABCD1234"));
  EXPECT_TRUE(looks_like_token("sk-12345678"));
  EXPECT_FALSE(looks_like_token("sk-1234567"));
  EXPECT_FALSE(looks_like_token("task-runner-with-a-long-name"));
  EXPECT_FALSE(looks_like_token("/usr/local/lib/abcdefghijklmnopqrstuvwxyz0123456789"));
  EXPECT_FALSE(looks_like_token("a/b/c/d12345678901234567890123456789"));
  EXPECT_FALSE(looks_like_token("abc..defghijklmnopqrstuvwxyz0123456789"));
  EXPECT_FALSE(looks_like_token("eyJhbGciOiJIUzI1NiJ9"));
  EXPECT_TRUE(looks_like_token("AKIAIOSFODNN7EXAMPLE"));
}

// Random text built from the characters the rules react to: output stays
// well-formed UTF-8 and plain words pass through.
TEST(RedactTest, RandomTextStaysWellFormed) {
  const char* pieces[] = {"password", "token", "Authorization", "Bearer", "=", ":", "=>", "\"", "'", "`", "\\",
                          "{", "}", "[", "]", ",", " ", "\n", "\t", "\xC2\xA0", "\xE2\x80\xA8", "\x1b[", "\x1b]",
                          "\x07", "https://", "@", "/", "?", "#", "ghp_abcdefghij", "ABCD-1234", "\xC3\xA9", "x", "-"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    std::string out = redact_output(text);
    std::string cmd = redact_command_output(text);
    ASSERT_TRUE(base::is_valid_utf8(out)) << text;
    ASSERT_TRUE(base::is_valid_utf8(cmd)) << text;
    (void)command_prints_secrets(text);
  }
  EXPECT_EQ(redact_output("caf\xC3\xA9 \xE2\x80\xA8 na\xC3\xAFve"), "caf\xC3\xA9 \xE2\x80\xA8 na\xC3\xAFve");
}

TEST(CommandPrintsSecretsTest, Table) {
  struct Cmd {
    const char* command;
    bool prints;
  };
  const Cmd cases[] = {
      {"", false},
      {"  ; && | \n", false},
      {"printenv", true},
      {"env", true},
      {"env -0", true},
      {"env FOO=1 BAR=2", true},
      {"env FOO=1 make", false},
      {"sudo printenv", true},
      {"time printenv PATH", true},
      {"FOO=1 printenv", true},
      {"/usr/bin/sudo -u root printenv", false},
      {"bash -c 'cat .env'", true},
      {"sh -lc \"gh auth token\"", true},
      {"make && printenv", true},
      {"make || printenv", true},
      {"make; env", true},
      {"ls | env", true},
      {"make\ngh auth token", true},
      {"echo $(printenv)", false},
      {"cat -n", false},
      {"cat README.md src/main.rs", false},
      {"cat ./config/.env.local", true},
      {"head ~/.aws/credentials", true},
      {"less server.PEM", true},
      {"cat id_ed25519", true},
      {"cat ~/.netrc", true},
      {"cat .pem", true},
      {"cat key.txt", false},
      {"cat secrets.key/readme", false},
      {"Cat .env", false},
      {"export", true},
      {"export -p", true},
      {"export FOO=1", false},
      {"set", true},
      {"set -e", false},
      {"gpg --decrypt file.gpg", true},
      {"base64 -D blob", true},
      {"pass show email", true},
      {"op item get Login", true},
      {"op item list", false},
      {"aws configure export-credentials", true},
      {"az account get-access-token", true},
      {"gcloud auth print-identity-token", true},
      {"security find-generic-password -w", true},
      {"gh auth status", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_prints_secrets(c.command), c.prints) << c.command;
  }
}

}  // namespace
}  // namespace quarn::proto
