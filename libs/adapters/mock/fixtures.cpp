// Every fixed text of the mock agent. Lengths matter to the views these
// turns exercise (wrapping, folding, streaming cuts), so edits keep them.
#include "adapters/mock/fixtures.h"

#include <array>
#include <cstdio>

#include "adapters/mock/events.h"

namespace quarn::mock::fixtures {
namespace {

using proto::AgentEvent;
using proto::DoneStatus;

// The built-in turn.
constexpr std::string_view kIntro = "## Streaming pipeline\n\nEvery turn flows through the same path:\n\n";
constexpr std::string_view kPipeline =
    "1. **Doc command** — the composer queues a durable `run` entry\n"
    "2. **Host executor** — the chat's host device marks it processed, then dispatches\n"
    "3. **Fold** — events fold into parts and diff into the CRDT doc every 120ms\n\n";
constexpr std::string_view kGitCommand = "git log -5 --oneline --decorate && git merge-base HEAD origin/main";
constexpr std::string_view kWriterNote =
    "The `SegmentWriter` appends into replicated text so its op log stays run-length merged.\n\n"
    "```rust\n"
    "fold_event_into_parts(&mut parts, e);\n"
    "writer.sync(&parts); // 120ms coalesced commits\n"
    "```\n\n"
    "Synced to every device through the session room. *Mock harness reporting in.*";

// THINKING.
constexpr std::string_view kThinking =
    "**Planning message rollback helper extraction**\n\n"
    "`discard_message` rolls back an optimistic send when the request errors, but three callers repeat the same "
    "cleanup by hand. Pulling it into one helper keeps them in step.\n\n"
    "1. **Rollback** — drop the pending bubble and restore the draft.\n"
    "2. **Credit state** — release the held credit so the wallet stays right.\n"
    "3. **Paywall copy** — show the insufficient-balance notice once.\n\n"
    "Checking call sites before patching:\n\n"
    "```ts\n"
    "ledger.discard(pendingId);\n"
    "```\n\n"
    "The order matters: read the [ledger docs](https://docs.example.com/ledger) before you move it.";
constexpr std::string_view kThinkingCommand = "rg -n walletInsufficient apps/word/src | wc -l";

// CODE.
constexpr std::string_view kCodeCommand = "set -e\nveil_hits=0\ngrep -rnw \"veil\" packages/interface/src | wc -l";
constexpr std::string_view kCodeCheck =
    "\n### Code check\n\n"
    "`fold_event_into_parts` feeds `writer.sync` on a `120ms` cadence in both engines.\n\n"
    "```rust\n"
    "// Keep the tail of the parts list hot.\n"
    "fn fold(parts: &mut Vec<Part>, event: AgentEvent) {\n"
    "    parts.push(Part::from(event));\n"
    "    if parts.len() > 128 {\n"
    "        let cut = parts.len() - 64;\n"
    "        parts.drain(..cut);\n"
    "    }\n"
    "}\n"
    "```\n\n"
    "```ts\n"
    "// Fold deltas as they arrive.\n"
    "const socket = connect(\"ws://127.0.0.1:4317\", { retries: 3 });\n"
    "export function fold(parts: Part[], event: AgentEvent): Part[] {\n"
    "  return event.type === \"textDelta\" ? [...parts, event] : parts;\n"
    "}\n"
    "```\n\n";

// TABLE.
constexpr std::string_view kTableCheck =
    "\n### Table check\n\n"
    "| Column A | Column B | Column C |\n"
    "|---|---|---|\n"
    "| a1 | b1 | c1 |\n"
    "| a2 | b2 | c2 |\n\n"
    "And a wide, uneven one:\n\n"
    "| Stage | What happens | p95 |\n"
    "|:--|:--|--:|\n"
    "| Fold | Events fold into transcript parts as they stream then commit to the replicated doc on a 120ms "
    "coalesced cadence across all devices | 4.2ms |\n"
    "| Sync | Session-room fan-out | 18ms |\n\n";

// MEND.
constexpr std::string_view kMendCheck =
    "\n### Streaming mend check\n\n"
    "Inline styles hold while text arrives: **bold stays bold**, *italic stays italic*, `code stays code`, and "
    "~~this stays struck~~.\n\n"
    "- **Fold** — events [fold](https://docs.example.com/sync/fold) into the replicated document on a 120ms "
    "cadence.\n"
    "- **Relay** — commits [relay](https://docs.example.com/sync/relay) through the session room to every device.\n"
    "- **Paint** — the [display tree](https://docs.example.com/ui/tree) mends hanging markers in the last block "
    "only.\n\n"
    "Links above never flash their URLs, and closing markers never reflow the paragraph.\n";

// ERROR.
constexpr std::string_view kUsageLimit = "Claude usage limit reached — try again after the limit resets.";

// TODO.
constexpr std::string_view kTodoHeading = "\n### Todo check\n\nWorking through the checklist.\n\n";
constexpr std::array<std::string_view, 8> kTodoLabels = {
    "Read the fold path in libs/doc/src",
    "Add the status field to TodoItem",
    "Map in-progress in every normalizer",
    "Write the fold-window view model",
    "Render the todo tray above the composer",
    "Persist open state per chat",
    "Run the unit tests",
    "Write the design note",
};

// SUBAGENT.
constexpr std::string_view kScoutA = "mock-sub-1";
constexpr std::string_view kScoutB = "mock-sub-2";
constexpr std::string_view kScoutADescription = "Audit the fold path";
constexpr std::string_view kScoutBDescription = "Verify the commit cadence";
constexpr std::string_view kScoutAPrompt =
    "Read libs/doc and list every call site of `fold_event_into_parts`, checking each holds the byte cap.";
constexpr std::string_view kScoutBPrompt =
    "Measure the 120ms coalesced commit cadence under a scripted delta burst.";
constexpr std::string_view kScoutGrep = "grep -rn fold_event_into_parts libs/*";
constexpr std::string_view kBurstCommand = "cargo test -p mirravel-light-doc cadence_burst -- --nocapture";
constexpr std::string_view kSteerBurstCommand = "cargo test -p mirravel-light-doc cadence_steer -- --nocapture";

// "/longthread".
constexpr std::string_view kSummarizeBlock =
    "\n\n```ts\n"
    "function summarize(invoice: Invoice): InvoiceSummary {\n"
    "  const total = invoiceTotal(invoice);\n"
    "  return { id: invoice.id, totalCents: total };\n"
    "}\n"
    "```";
constexpr std::string_view kLongThreadOutput = "export function invoiceTotal() {}\n";

// "/stream".
constexpr std::string_view kSectionBody =
    ". The invoice totals are summed per customer before the discount applies, so `invoiceTotal` stays the one "
    "place that rounds. The reports read the same totals, which keeps the **monthly** view and the export in "
    "step.\n\n";
constexpr std::string_view kStreamTsBlock =
    "```ts\n"
    "export function invoiceTotal(invoice: Invoice): number {\n"
    "  const lines = invoice.lines.map((l) => l.quantity * l.unitCents);\n"
    "  return Math.round(lines.reduce((a, b) => a + b, 0));\n"
    "}\n"
    "```\n\n";
constexpr std::string_view kStreamDiffBlock =
    "```diff\n"
    "-  return total;\n"
    "+  return Math.round(total);\n"
    "```\n\n";
constexpr std::uint64_t kStreamBytesPerSecond = 320;

// Plan text.
constexpr std::string_view kPlan =
    "Here's the plan. Nothing has changed yet.\n\n"
    "1. Add `AccessMode` to the run request and the chat's config.\n"
    "2. Map each mode onto the agent's approval policy and sandbox.\n"
    "3. Ask the person for anything the mode does not cover.\n\n"
    "Turn plan mode off to start.";

// Background commands.
constexpr std::array<std::string_view, 6> kDevLines = {
    "  VITE v6.2.1  ready in 412 ms",
    "  ➜  Local:   http://localhost:5173/",
    "  ➜  Network: use --host to expose",
    "12:41:07 [vite] hmr update /src/routes/settings.tsx",
    "12:41:19 [vite] hmr update /src/components/Composer.tsx, /src/styles/composer.css",
    "12:41:32 [vite] page reload src/main.tsx",
};
constexpr std::array<std::string_view, 6> kWatchLines = {
    "[Running 'cargo test -p mirravel-light-doc']",
    "   Compiling mirravel-light-doc v0.2.129 (/work/crates/doc)",
    "    Finished `test` profile [unoptimized + debuginfo] target(s) in 6.81s",
    "     Running unittests src/lib.rs (target/debug/deps/mirravel_doc-9)",
    "test result: ok. 412 passed; 0 failed; 0 ignored; finished in 1.92s",
    "[Finished running. Exit status: 0]",
};
constexpr std::array<std::string_view, 3> kLogLines = {
    "WARN  sync::relay  reconnecting to device room (attempt 2)",
    "WARN  sync::relay  device room rejoined after 1.4s",
    "ERROR api::uploads  chunk 7 of 12 timed out; retrying",
};
const std::array<BackgroundCommand, 3> kBackgroundCommands = {
    BackgroundCommand{"mock-bg-dev", "pnpm --filter web dev --port 5173", "Start the web dev server", 754, kDevLines},
    BackgroundCommand{"mock-bg-watch", "cargo watch -x 'test -p mirravel-light-doc'",
                      "Re-run the doc tests on change", 187, kWatchLines},
    BackgroundCommand{"mock-bg-logs", "tail -f logs/api.log | grep --line-buffered -E 'WARN|ERROR'",
                      "Watch the API log for errors", 41, kLogLines},
};

// Fan-out.
constexpr std::array<std::string_view, 5> kScoutVerbs = {"Audit", "Map", "Profile", "Verify", "Trace"};
constexpr std::array<std::string_view, 8> kScoutAreas = {
    "the fold path",     "the commit cadence", "the sync client",     "the registry doc",
    "the composer dock", "the sidebar sort",   "the diff reconciler", "the relay transport",
};

std::string str(std::string_view s) { return std::string(s); }

}  // namespace

std::vector<AgentEvent> builtin_script() {
  return {
      ev::text(str(kIntro)),
      ev::text(str(kPipeline)),
      ev::call_exec("mock-tool-1", str(kWorkspaceTests)),
      ev::result("mock-tool-1"),
      ev::call_exec("mock-tool-2", str(kGitCommand)),
      ev::result("mock-tool-2"),
      ev::text(str(kWriterNote)),
      ev::done(DoneStatus::kCompleted),
  };
}

std::vector<AgentEvent> thinking_events() {
  return {ev::reasoning(str(kThinking)), ev::call_exec("mock-think-tool", str(kThinkingCommand)),
          ev::result("mock-think-tool")};
}

std::vector<AgentEvent> code_tool_events() {
  return {ev::call_exec("mock-code-tool", str(kCodeCommand)), ev::result("mock-code-tool")};
}

AgentEvent code_check() { return ev::text(str(kCodeCheck)); }
AgentEvent table_check() { return ev::text(str(kTableCheck)); }
AgentEvent mend_check() { return ev::text(str(kMendCheck)); }
AgentEvent usage_limit_error() { return ev::error(str(kUsageLimit)); }

std::vector<proto::TodoItem> todo_items(std::size_t update) {
  std::vector<proto::TodoItem> items;
  for (std::size_t j = 0; j < kTodoLabels.size(); ++j) {
    proto::TodoItem item;
    item.text = str(kTodoLabels[j]);
    item.done = j < update;
    if (j == update) item.status = proto::TodoStatus::kInProgress;
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<AgentEvent> todo_events() {
  std::vector<AgentEvent> out{ev::text(str(kTodoHeading))};
  for (std::size_t k = 0; k <= kTodoLabels.size(); ++k) {
    out.push_back(ev::call("mock-todo", proto::ToolCall::Todo{todo_items(k)}));
    out.push_back(ev::result("mock-todo"));
    out.push_back(ev::text("Update " + std::to_string(k + 1) + " written.\n\n"));
  }
  return out;
}

AgentEvent agent_tool_call(std::string id, std::string description, std::string prompt) {
  json::Object input;
  input.emplace("description", description);
  input.emplace("prompt", prompt);
  return ev::call_unknown(std::move(id), "Agent: " + description, json::Value(std::move(input)));
}

std::vector<AgentEvent> subagent_events() {
  const std::string a(kScoutA);
  const std::string b(kScoutB);
  auto in_a = [&](AgentEvent e) { return ev::sub(a, std::move(e)); };
  auto in_b = [&](AgentEvent e) { return ev::sub(b, std::move(e)); };
  return {
      ev::text("\n### Subagent check\n\nFanning out two scouts before the fold rewrite.\n\n"),
      agent_tool_call(a, str(kScoutADescription), str(kScoutAPrompt)),
      agent_tool_call(b, str(kScoutBDescription), str(kScoutBPrompt)),
      in_a(ev::user(str(kScoutAPrompt))),
      in_b(ev::user(str(kScoutBPrompt))),
      in_a(ev::text("Scanning `libs/doc/src` for fold call sites.\n\n")),
      in_a(ev::call_exec("sub1-grep", str(kScoutGrep))),
      in_a(ev::result("sub1-grep")),
      in_a(ev::text("Three call sites: the live fold, the rebuild, and the subagent sink — every one applies the "
                    "byte cap before persisting.")),
      ev::result(a),
      in_a(ev::done(DoneStatus::kCompleted)),
      in_a(ev::user("One more: confirm the rebuild path holds the byte cap too.")),
      in_a(ev::text("Rebuild path checked — same cap, applied before persisting.")),
      in_a(ev::done(DoneStatus::kCompleted)),
      in_b(ev::text("Driving a 2k-delta burst through the writer.\n\n")),
      in_b(ev::call_exec("sub2-burst", str(kBurstCommand))),
      ev::result(b),
      in_b(ev::result("sub2-burst")),
      in_b(ev::text("Commits land on the 120ms cadence; no commit carried more than one burst.")),
      in_b(ev::user("Also verify the cadence holds while a steer lands mid-burst.")),
      in_b(ev::text("Re-running with a mid-burst steer injected.\n\n")),
      in_b(ev::call_exec("sub2-steer-burst", str(kSteerBurstCommand))),
      in_b(ev::result("sub2-steer-burst")),
      in_b(ev::text("Watching the commit log while the burst drains: ")),
      in_b(ev::text("batch 1 clean, ")),
      in_b(ev::text("batch 2 clean, ")),
      in_b(ev::text("batch 3 clean, ")),
      in_b(ev::text("batch 4 clean, ")),
      in_b(ev::text("batch 5 clean — ")),
      in_b(ev::text("every window under 120ms.\n\nSteer landed between commits; the cadence held.")),
      in_b(ev::done(DoneStatus::kCompleted)),
  };
}

std::string long_thread_tool_id(std::uint64_t step) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04llu", static_cast<unsigned long long>(step));
  return "toolu_long_" + std::string(digits);
}

std::vector<AgentEvent> long_thread_step(std::uint64_t step, std::uint64_t steps) {
  std::string text = "Step " + std::to_string(step) + " of " + std::to_string(steps) +
                     ". I read src/invoices.ts and noted what step " + std::to_string(step) + " needs from it.";
  if (step % 5 == 0) text += kSummarizeBlock;
  const std::string id = long_thread_tool_id(step);
  return {ev::text(std::move(text)), ev::call(id, proto::ToolCall::ReadFile{str(kLongThreadPath)}),
          ev::result(id, str(kLongThreadOutput))};
}

std::string stream_text(std::uint64_t seconds) {
  const std::uint64_t want = seconds * kStreamBytesPerSecond;
  std::string text;
  for (std::uint64_t s = 1; text.size() < want; ++s) {
    text += "Section ";
    text += std::to_string(s);
    text += kSectionBody;
    if (s % 3 == 0) text += kStreamTsBlock;
    if (s == 7) text += kStreamDiffBlock;
  }
  return text;
}

const std::string_view kPlanText = kPlan;

std::vector<proto::UserInputQuestion> decision_questions() {
  proto::UserInputQuestion sync;
  sync.id = "q-sync";
  sync.header = "Question";
  sync.question = "Which sync strategy should the rewrite use?";
  sync.options = {"Poll the doc host every 120ms", "Event-driven fold with coalesced commits",
                  "Hybrid: event-driven with a polling fallback"};
  proto::UserInputQuestion gates;
  gates.id = "q-gates";
  gates.header = "Question";
  gates.question = "Which suites should gate the merge?";
  gates.options = {"Unit tests", "End-to-end (two-device)", "Golden screenshots"};
  gates.multi_select = true;
  return {std::move(sync), std::move(gates)};
}

std::span<const BackgroundCommand> background_commands() { return kBackgroundCommands; }

std::string background_noted(std::size_t running) {
  return "Noted. " + std::to_string(running) + " background process" + (running == 1 ? " is" : "es are") +
         " still running.";
}

std::string scout_id(std::uint64_t i) { return "mock-fanout-" + std::to_string(i); }

std::string scout_description(std::uint64_t i) {
  return str(kScoutVerbs[i % kScoutVerbs.size()]) + " " + str(kScoutAreas[(i / kScoutVerbs.size()) % kScoutAreas.size()]);
}

std::string scout_prompt(std::uint64_t i) {
  return scout_description(i) + " and report anything that breaks its invariants.";
}

bool scout_fails(std::uint64_t i) { return i % 7 == 6; }

std::string_view scout_summary(std::uint64_t i) {
  return scout_fails(i) ? "Could not reproduce the setup; giving up." : "Invariants hold; nothing to report.";
}

std::string fanout_heading(std::uint64_t scouts) {
  return "\n### Fan-out\n\nSending " + std::to_string(scouts) + " scouts across the workspace.\n\n";
}

std::string fanout_closing(std::uint64_t scouts) { return "All " + std::to_string(scouts) + " scouts reported back."; }

}  // namespace quarn::mock::fixtures
