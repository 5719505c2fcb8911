// Parameter records of the chat lifecycle methods (fork, warm start, focus,
// queue and transcript watches, held sends, notifications, previews), of
// the transcript window of `WatchDocMessages`, and of the methods that read
// a chat's tool output and images or publish images and visuals into it.
//
// Records whose codec name is `Params` print "struct Params" in messages;
// the C++ names tell them apart. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "proto/agent.h"
#include "proto/json_support.h"

namespace quarn::rpc::records {

// ForkSideChat.
struct ForkParams {
  std::string chat_id;
  std::string source_chat_id;
  std::optional<std::string> parent_chat_id;
  friend bool operator==(const ForkParams&, const ForkParams&) = default;
};

// WarmStart (the method reads "targetDeviceId" from the params beside it).
struct WarmStartParams {
  std::string chat_id;
  proto::RunRequest request;
  bool typed = false;
  friend bool operator==(const WarmStartParams&, const WarmStartParams&) = default;
};

// WarmStop, FocusChat, WatchQueue, RetryDelivery, WatchWaitingMessages,
// WatchDocMessages (which reads its stream options beside it).
struct ChatParams {
  std::string chat_id;
  friend bool operator==(const ChatParams&, const ChatParams&) = default;
};

// StopWaiting.
struct StopWaitingParams {
  std::string chat_id;
  friend bool operator==(const StopWaitingParams&, const StopWaitingParams&) = default;
};

// RemoveHeldSend.
struct RemoveHeldSendParams {
  std::string chat_id;
  std::string id;
  friend bool operator==(const RemoveHeldSendParams&, const RemoveHeldSendParams&) = default;
};

// PostNotification (codec name "Params").
struct PostNotificationParams {
  std::string source;
  std::string title;
  std::string body;
  std::optional<std::string> session;
  friend bool operator==(const PostNotificationParams&, const PostNotificationParams&) = default;
};

// SetViewportFocus (codec name "Params").
struct SetViewportFocusParams {
  std::string viewport_id;
  bool focused = false;
  friend bool operator==(const SetViewportFocusParams&, const SetViewportFocusParams&) = default;
};

// WatchPreviews.
struct WatchPreviewsParams {
  std::string chat_id;
  friend bool operator==(const WatchPreviewsParams&, const WatchPreviewsParams&) = default;
};

// The "window" of a WatchDocMessages request: which part of the transcript
// to send.
struct TranscriptWindow {
  json::Usize limit;
  std::optional<json::Usize> offset;
  std::optional<std::string> after;
  friend bool operator==(const TranscriptWindow&, const TranscriptWindow&) = default;
};

// ReadToolOutput.
struct ReadToolOutputParams {
  std::string chat_id;
  std::string tool_id;
  std::uint64_t offset = 0;
  friend bool operator==(const ReadToolOutputParams&, const ReadToolOutputParams&) = default;
};

// FetchToolBlob.
struct FetchToolBlobParams {
  std::string blob_ref;
  friend bool operator==(const FetchToolBlobParams&, const FetchToolBlobParams&) = default;
};

// ReadChatImageChunk.
struct ReadChatImageChunkParams {
  std::string chat_id;
  std::string path;
  std::uint64_t offset = 0;
  friend bool operator==(const ReadChatImageChunkParams&, const ReadChatImageChunkParams&) = default;
};

// PublishImage.
struct PublishImageParams {
  std::string chat_id;
  std::string name;
  std::string data;
  friend bool operator==(const PublishImageParams&, const PublishImageParams&) = default;
};

// PublishVisual; the assets are kept ordered by the bytes of their names.
struct PublishVisualParams {
  std::string chat_id;
  std::string title;
  std::string script;
  std::map<std::string, std::string> assets;
  friend bool operator==(const PublishVisualParams&, const PublishVisualParams&) = default;
};

}  // namespace quarn::rpc::records

namespace quarn::json {

QUARN_PROTO_RECORD(rpc::records::ForkParams, "ForkParams", field("chatId", &T::chat_id),
                   field("sourceChatId", &T::source_chat_id), field("parentChatId", &T::parent_chat_id).or_default());
QUARN_PROTO_RECORD(rpc::records::WarmStartParams, "WarmStartParams", field("chatId", &T::chat_id),
                   field("request", &T::request), field("typed", &T::typed).or_default());
QUARN_PROTO_RECORD(rpc::records::ChatParams, "ChatParams", field("chatId", &T::chat_id));
QUARN_PROTO_RECORD(rpc::records::StopWaitingParams, "StopWaitingParams", field("chatId", &T::chat_id));
QUARN_PROTO_RECORD(rpc::records::RemoveHeldSendParams, "RemoveHeldSendParams", field("chatId", &T::chat_id),
                   field("id", &T::id));
QUARN_PROTO_RECORD(rpc::records::PostNotificationParams, "Params", field("source", &T::source),
                   field("title", &T::title), field("body", &T::body).or_default(),
                   field("session", &T::session).or_default());
QUARN_PROTO_RECORD(rpc::records::SetViewportFocusParams, "Params", field("viewportId", &T::viewport_id),
                   field("focused", &T::focused));
QUARN_PROTO_RECORD(rpc::records::WatchPreviewsParams, "WatchPreviewsParams", field("chatId", &T::chat_id));
QUARN_PROTO_RECORD(rpc::records::TranscriptWindow, "TranscriptWindow", field("limit", &T::limit),
                   field("offset", &T::offset).or_default(), field("after", &T::after).or_default());
QUARN_PROTO_RECORD(rpc::records::ReadToolOutputParams, "ReadToolOutputParams", field("chatId", &T::chat_id),
                   field("toolId", &T::tool_id), field("offset", &T::offset).or_default());
QUARN_PROTO_RECORD(rpc::records::FetchToolBlobParams, "FetchToolBlobParams", field("blobRef", &T::blob_ref));
QUARN_PROTO_RECORD(rpc::records::ReadChatImageChunkParams, "ReadChatImageChunkParams", field("chatId", &T::chat_id),
                   field("path", &T::path), field("offset", &T::offset).or_default());
QUARN_PROTO_RECORD(rpc::records::PublishImageParams, "PublishImageParams", field("chatId", &T::chat_id),
                   field("name", &T::name), field("data", &T::data));
QUARN_PROTO_RECORD(rpc::records::PublishVisualParams, "PublishVisualParams", field("chatId", &T::chat_id),
                   field("title", &T::title), field("script", &T::script), field("assets", &T::assets).or_default());

}  // namespace quarn::json
