// Parameter records of the queue methods: a person's message entering a
// chat's queue and its later moves, edits, removals and immediate sends;
// commands written into or relayed to a chat; and file uploads.
//
// Each record reads as rpc/records/params.h says; the codec names below
// ("struct QueueMessageParams with 5 elements") are part of the messages.
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "doc/commands.h"
#include "proto/json_support.h"

namespace quarn::rpc::records {

// An upload that becomes an attachment of a queued message or command.
struct AttachmentTransfer {
  std::string upload_id;
  std::string file_name;
  friend bool operator==(const AttachmentTransfer&, const AttachmentTransfer&) = default;
};

// QueueMessage.
struct QueueMessageParams {
  std::string chat_id;
  std::string text;
  std::vector<std::string> attachments;
  bool hold_for_turn_end = false;
  std::vector<AttachmentTransfer> transfers;
  friend bool operator==(const QueueMessageParams&, const QueueMessageParams&) = default;
};

// MoveQueuedMessage, UpdateQueuedMessage, RemoveQueuedMessage,
// SendQueuedMessageNow, SteerQueuedMessageNow.
struct QueuedMessageParams {
  std::string chat_id;
  std::string id;
  std::string text;
  json::Usize to_index;
  friend bool operator==(const QueuedMessageParams&, const QueuedMessageParams&) = default;
};

struct BeginQueuedMessageEditParams {
  std::string chat_id;
  std::string id;
  std::string editor_device_id;
  std::string editor_instance_id;
  friend bool operator==(const BeginQueuedMessageEditParams&, const BeginQueuedMessageEditParams&) = default;
};

struct RenewQueuedMessageEditParams {
  std::string chat_id;
  std::string id;
  std::string lease_id;
  friend bool operator==(const RenewQueuedMessageEditParams&, const RenewQueuedMessageEditParams&) = default;
};

enum class FinishQueuedMessageEditAction : std::uint8_t { kCommit, kCancel, kDiscard, kReleaseUnchanged };

struct FinishQueuedMessageEditParams {
  std::string chat_id;
  std::string id;
  std::string lease_id;
  FinishQueuedMessageEditAction action = FinishQueuedMessageEditAction::kCommit;
  std::optional<std::string> text;
  std::optional<std::string> expected_text_hash;
  std::optional<std::vector<std::string>> attachments;
  friend bool operator==(const FinishQueuedMessageEditParams&, const FinishQueuedMessageEditParams&) = default;
};

// The refusal of a commit that lacks its text or the hash it started from.
inline constexpr std::string_view kCommitNeedsText = "commit requires text and expectedTextHash";

// QueueCommand: a command payload written into the chat's document.
struct QueueCommandParams {
  std::string chat_id;
  doc::SessionCommandPayload command;
  std::vector<AttachmentTransfer> transfers;
  friend bool operator==(const QueueCommandParams&, const QueueCommandParams&) = default;
};

// RelayCommand: a command entry handed straight to the chat's host.
struct RelayCommandParams {
  std::string chat_id;
  doc::SessionCommandEntry entry;
  friend bool operator==(const RelayCommandParams&, const RelayCommandParams&) = default;
};

// UploadChunk: a piece of an upload's Base64 text.
struct UploadChunkParams {
  std::string upload_id;
  std::string data;
  std::optional<std::uint64_t> seq;
  friend bool operator==(const UploadChunkParams&, const UploadChunkParams&) = default;
};

// UploadCommit: closes an upload under a file name.
struct UploadCommitParams {
  std::string upload_id;
  std::string file_name;
  friend bool operator==(const UploadCommitParams&, const UploadCommitParams&) = default;
};

// ReadAttachmentChunk.
struct ReadAttachmentChunkParams {
  std::string path;
  std::uint64_t offset = 0;
  friend bool operator==(const ReadAttachmentChunkParams&, const ReadAttachmentChunkParams&) = default;
};

}  // namespace quarn::rpc::records

namespace quarn::json {

QUARN_PROTO_RECORD(rpc::records::AttachmentTransfer, "AttachmentTransfer", field("uploadId", &T::upload_id),
                   field("fileName", &T::file_name));
QUARN_PROTO_RECORD(rpc::records::QueueMessageParams, "QueueMessageParams", field("chatId", &T::chat_id),
                   field("text", &T::text), field("attachments", &T::attachments).or_default(),
                   field("holdForTurnEnd", &T::hold_for_turn_end).or_default(),
                   field("transfers", &T::transfers).or_default());
QUARN_PROTO_RECORD(rpc::records::QueuedMessageParams, "QueuedMessageParams", field("chatId", &T::chat_id),
                   field("id", &T::id), field("text", &T::text).or_default(),
                   field("toIndex", &T::to_index).or_default());
QUARN_PROTO_RECORD(rpc::records::BeginQueuedMessageEditParams, "BeginQueuedMessageEditParams",
                   field("chatId", &T::chat_id), field("id", &T::id), field("editorDeviceId", &T::editor_device_id),
                   field("editorInstanceId", &T::editor_instance_id));
QUARN_PROTO_RECORD(rpc::records::RenewQueuedMessageEditParams, "RenewQueuedMessageEditParams",
                   field("chatId", &T::chat_id), field("id", &T::id), field("leaseId", &T::lease_id));
QUARN_PROTO_ENUM(rpc::records::FinishQueuedMessageEditAction,
                 QUARN_PROTO_NAME(rpc::records::FinishQueuedMessageEditAction, kCommit, "commit"),
                 QUARN_PROTO_NAME(rpc::records::FinishQueuedMessageEditAction, kCancel, "cancel"),
                 QUARN_PROTO_NAME(rpc::records::FinishQueuedMessageEditAction, kDiscard, "discard"),
                 QUARN_PROTO_NAME(rpc::records::FinishQueuedMessageEditAction, kReleaseUnchanged,
                                  "releaseUnchanged"));
QUARN_PROTO_RECORD(rpc::records::FinishQueuedMessageEditParams, "FinishQueuedMessageEditParams",
                   field("chatId", &T::chat_id), field("id", &T::id), field("leaseId", &T::lease_id),
                   field("action", &T::action), field("text", &T::text).or_default(),
                   field("expectedTextHash", &T::expected_text_hash).or_default(),
                   field("attachments", &T::attachments).or_default());
QUARN_PROTO_RECORD(rpc::records::QueueCommandParams, "QueueCommandParams", field("chatId", &T::chat_id),
                   field("command", &T::command), field("transfers", &T::transfers).or_default());
QUARN_PROTO_RECORD(rpc::records::RelayCommandParams, "RelayCommandParams", field("chatId", &T::chat_id),
                   field("entry", &T::entry));
QUARN_PROTO_RECORD(rpc::records::UploadChunkParams, "UploadChunkParams", field("uploadId", &T::upload_id),
                   field("data", &T::data), field("seq", &T::seq).or_default());
QUARN_PROTO_RECORD(rpc::records::UploadCommitParams, "UploadCommitParams", field("uploadId", &T::upload_id),
                   field("fileName", &T::file_name));
QUARN_PROTO_RECORD(rpc::records::ReadAttachmentChunkParams, "ReadAttachmentChunkParams", field("path", &T::path),
                   field("offset", &T::offset).or_default());

}  // namespace quarn::json
