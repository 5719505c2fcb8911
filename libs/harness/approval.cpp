#include "harness/approval.h"

#include "base/text.h"
#include "base/uuid.h"

namespace quarn::harness::approval {
namespace {

constexpr std::string_view kAllow = ". Allow it?";

}  // namespace

proto::UserInputQuestion yes_no_question(std::string header, std::string sentence, base::RandomSource& random) {
  proto::UserInputQuestion q;
  q.id = base::new_uuid_v4_text(random);
  q.header = std::move(header);
  q.question = std::move(sentence);
  q.options = {"Yes", "No"};
  q.multi_select = false;
  q.multiline = false;
  return q;
}

namespace {
proto::UserInputQuestion question(std::string header, std::string sentence, base::RandomSource& random) {
  return yes_no_question(std::move(header), std::move(sentence), random);
}
}  // namespace

proto::UserInputQuestion edit(std::string_view agent, const std::vector<std::string>& paths,
                              base::RandomSource& random) {
  std::string s(agent);
  if (paths.empty()) {
    s += " wants to modify files";
  } else {
    s += " wants to modify ";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) s += ", ";
      s += paths[i];
    }
  }
  s += kAllow;
  return question("Approve file change", std::move(s), random);
}

proto::UserInputQuestion tool(std::string_view agent, std::string_view tool_name,
                              std::optional<std::string_view> detail, base::RandomSource& random) {
  std::string s(agent);
  s += " wants to use ";
  s += tool_name;
  const std::string_view d = detail ? base::trim(*detail) : std::string_view();
  if (!d.empty()) {
    s += " (";
    s += d;
    s += ")";
  }
  s += kAllow;
  return question("Approve tool", std::move(s), random);
}

proto::UserInputQuestion command(std::string_view agent, std::string_view command_text, base::RandomSource& random) {
  std::string s(agent);
  const std::string_view c = base::trim(command_text);
  if (c.empty()) {
    s += " wants to run a command";
  } else {
    s += " wants to run `";
    s += c;
    s += "`";
  }
  s += kAllow;
  return question("Approve command", std::move(s), random);
}

}  // namespace quarn::harness::approval
