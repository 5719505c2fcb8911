#include "engine/sessions/output_reads.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/sessions/run_journal.h"
#include "rt/errors.h"
#include "rt/task.h"

namespace quarn::engine::sessions {
namespace {

bool is_abort(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// The blocking jobs are made outside the coroutines: g++ 12 mishandles
// lambdas that capture a coroutine's parameters by copy.
auto tool_output_job(std::shared_ptr<RunJournal> journal, std::string document_id, std::string tool_call_id,
                     std::uint64_t offset) {
  return [journal = std::move(journal), document_id = std::move(document_id),
          tool_call_id = std::move(tool_call_id), offset] {
    return tool_output::read(*journal, document_id, tool_call_id, offset);
  };
}

auto background_job(std::shared_ptr<BackgroundOutputs> work, std::string task_id) {
  return [work = std::move(work), task_id = std::move(task_id)] { return work->output(task_id); };
}

}  // namespace

boost::asio::awaitable<std::expected<ToolOutputChunk, ToolOutputError>> read_tool_output(
    rt::Handle runtime, std::shared_ptr<RunJournal> journal, std::string document_id, std::string tool_call_id,
    std::uint64_t offset) {
  std::string failure;
  try {
    auto result = co_await rt::spawn_blocking(runtime, tool_output_job(journal, document_id, tool_call_id, offset));
    co_return result;
  } catch (const boost::system::system_error& e) {
    // Cancellation of this task unwinds it; it is not an answer.
    if (is_abort(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(ToolOutputError::from(JournalError::io(core::IoError::other(std::move(failure)))));
}

boost::asio::awaitable<std::optional<BackgroundTaskOutput>> read_background_output(rt::Handle runtime,
                                                                                   RunTableView& runs,
                                                                                   std::string chat_id,
                                                                                   std::string task_id) {
  std::shared_ptr<BackgroundOutputs> work = runs.background_work(chat_id);
  if (!work) co_return std::nullopt;
  try {
    auto out = co_await rt::spawn_blocking(runtime, background_job(work, task_id));
    co_return out;
  } catch (const boost::system::system_error& e) {
    if (is_abort(e)) throw;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace quarn::engine::sessions
