#include "harness/background.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "harness_test_util.h"
#include "rt/select.h"

namespace quarn::harness::background {
namespace {

using testing::TempDir;

proto::BackgroundTask task(std::string id, std::string command, std::optional<std::string> description = {}) {
  proto::BackgroundTask t;
  t.id = std::move(id);
  t.command = std::move(command);
  t.description = std::move(description);
  return t;
}

TEST(BackgroundWork, MarkAnswersNothingUntilWakesAreOn) {
  BackgroundWork work;
  work.set({task("a", "sleep 5")});
  EXPECT_EQ(work.mark({"a"}, true), std::nullopt);
  EXPECT_TRUE(work.waiting().empty());

  work.set_wakes(true);
  auto r = work.mark({" a ", "a", "b", "  "}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->known, std::vector<std::string>{"a"});
  EXPECT_EQ(r->unknown, std::vector<std::string>{"b"});
  ASSERT_EQ(work.waiting().size(), 1u);
  EXPECT_EQ(work.waiting()[0], (proto::WaitingOn{"a", proto::WaitingKind::kProcess, "sleep 5"}));

  // Unmarking takes it off the list again.
  r = work.mark({"a"}, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(work.waiting().empty());
}

TEST(BackgroundWork, WaitingListIsAgentsThenMarkedTasksAndEmptyWithoutWakes) {
  BackgroundWork work;
  const proto::WaitingOn agent{"A", proto::WaitingKind::kAgent, "reviewer"};
  work.set({task("t", "make test", std::string(" \t")), task("u", "npm run dev", std::string(" dev server"))});
  work.set_agents({agent});
  EXPECT_TRUE(work.waiting().empty());
  work.set_wakes(true);
  ASSERT_TRUE(work.mark({"u", "t"}, true));
  const std::vector<proto::WaitingOn> expected{agent, {"t", proto::WaitingKind::kProcess, "make test"},
                                               {"u", proto::WaitingKind::kProcess, " dev server"}};
  EXPECT_EQ(work.waiting(), expected);
  work.set_wakes(false);
  EXPECT_TRUE(work.waiting().empty());
}

TEST(BackgroundWork, EqualListWakesNoReaderAndEmptyListDropsOutputsAndMarks) {
  BackgroundWork work;
  work.set_wakes(true);
  work.set({task("a", "x")});
  auto tasks = work.watch_tasks();
  auto waiting = work.watch_waiting();
  work.set({task("a", "x")});
  EXPECT_FALSE(tasks.has_changed());

  work.append_output("a", "hello");
  ASSERT_TRUE(work.mark({"a"}, true));
  EXPECT_TRUE(waiting.has_changed());
  work.set({task("a", "x"), task("b", "y")});
  EXPECT_TRUE(tasks.has_changed());
  EXPECT_EQ(work.output("a")->text, "hello");  // a stayed: output and mark kept
  EXPECT_EQ(work.waiting().size(), 1u);

  work.set({});
  EXPECT_TRUE(work.waiting().empty());
  EXPECT_EQ(work.output("a"), std::nullopt);
  work.set({task("a", "x")});
  EXPECT_EQ(work.output("a"), proto::BackgroundTaskOutput{});  // the old output is gone
  EXPECT_TRUE(work.waiting().empty());                          // and so is the mark
}

TEST(BackgroundWork, CollectedOutputKeepsTheLast16384Bytes) {
  BackgroundWork work;
  work.set({task("a", "x"), task("b", "y"), task("f", "z")});
  std::string ascii;
  for (int i = 0; i < 20000; ++i) ascii += static_cast<char>('a' + i % 26);
  work.append_output("a", ascii);
  auto out = work.output("a");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->text, ascii.substr(20000 - kOutputLimit));

  // A cut inside a two-byte character starts at the next character.
  std::string wide = "x";
  while (wide.size() < 20001) wide += "\xc3\xa9";  // é
  wide += "!";  // the cut now falls inside a character
  work.append_output("b", wide);
  out = work.output("b");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->truncated);
  EXPECT_LT(out->text.size(), kOutputLimit);
  EXPECT_TRUE(out->text.starts_with("\xc3\xa9"));

  // A file source ignores appended text.
  work.set_output("f", OutputFile{"/nonexistent/quarn-output"});
  work.append_output("f", "ignored");
  EXPECT_EQ(work.output("f"), proto::BackgroundTaskOutput{});
  EXPECT_EQ(work.output("nope"), std::nullopt);
}

TEST(BackgroundWork, FileOutputReadsOnlyItsEnd) {
  TempDir dir;
  std::string big;
  int line = 0;
  while (big.size() < 40000) big += "line " + std::to_string(line++) + "\n";
  big.resize(40000);
  const auto big_path = dir.write("big.log", big);
  const auto small_path = dir.write("small.log", std::string(99, 'q') + "\n");

  BackgroundWork work;
  work.set({task("big", "a"), task("small", "b"), task("gone", "c")});
  work.set_output("big", OutputFile{big_path});
  work.set_output("small", OutputFile{small_path});
  work.set_output("gone", OutputFile{dir.path() / "missing.log"});

  auto out = work.output("big");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->truncated);
  std::string tail = big.substr(40000 - kOutputLimit);
  tail.erase(0, tail.find('\n') + 1);
  EXPECT_EQ(out->text, clean_output(tail));
  EXPECT_EQ(out->text.size(), base::trim_end(tail).size());

  EXPECT_EQ(work.output("small"), (proto::BackgroundTaskOutput{std::string(99, 'q'), false}));
  EXPECT_EQ(work.output("gone"), proto::BackgroundTaskOutput{});
}

TEST(BackgroundWork, StopRequestsQueueOnlyForCurrentTasks) {
  BackgroundWork work;
  work.set({task("a", "x"), task("b", "y")});
  EXPECT_FALSE(work.request_stop("nope"));
  EXPECT_EQ(work.take_stop_request(), std::nullopt);
  EXPECT_TRUE(work.request_stop("b"));
  EXPECT_TRUE(work.request_stop("a"));

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  auto got = rt::block_on(runtime.handle(), [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> ids;
    ids.push_back(co_await work.next_stop_request());
    ids.push_back(co_await work.next_stop_request());
    co_return ids;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"b", "a"}));
}

TEST(CleanOutput, TerminalRewritesAndEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\tb", "a    b"},
      {"50%\r100%\n", "100%"},
      {"one\r\ntwo", "one\ntwo"},
      {"\x1b[31mred\x1b[0m word", "red word"},
      {"\x1b]0;my title\x07" "after", "after"},
      {"\x1b]0;title\x1b\\after", "after"},
      {"x\x1b(By", "xBy"},
      {"keep\x1b", "keep"},
      {"bell\x07 nul\x01 del\x7f c1\xc2\x85.", "bell nul del c1."},
      {"text\rgone", "gone"}, {"text\r", ""},
      {"line\nlast\r", "line"},
      {"body  \n\n \n", "body"},
      {"caf\xc3\xa9\xe2\x80\x83", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_output(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quarn::harness::background
