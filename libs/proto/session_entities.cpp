// The session and agent-account records of entities.h. Kept apart from
// entities.cpp so that neither source grows heavy: every record costs a
// reader and a writer per field to compile.
#include "proto/entities.h"

QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::NativeTurnOutcome)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::WaitingOn)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::SessionWaiting)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::BackgroundTask)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::BackgroundTaskOutput)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::WorktreeSettings)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::ProgramStatus)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::TerminalActivity)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::Session)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::CodexResetCredit)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::CodexResetCredits)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::AgentAccount)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::AgentAccountWarning)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::AgentAccountsSnapshot)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::AgentLoginStart)
QUARN_PROTO_DEFINE_RECORD_IO(quarn::proto::AgentLoginPoll)

quarn::json::Result<quarn::proto::WaitingKind> quarn::json::Codec<quarn::proto::WaitingKind>::read(const In& in) {
  using E = proto::WaitingKind;
  if (in->is_string()) return parse(in->get_string()).value_or(E::kOther);
  if (in->is_object() && in->get_object().size() == 1) {
    const auto& entry = *in->get_object().begin();
    if (!entry.value().is_null()) return std::unexpected(in.child(entry.value()).invalid_type("unit"));
    return parse(entry.key()).value_or(E::kOther);
  }
  return EnumCodec<E>::read(in);
}
