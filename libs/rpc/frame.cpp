#include "rpc/frame.h"

#include <charconv>
#include <tuple>

#include "base/json/codec.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace quarn::json {

// A result that is present even when it is null.
template <>
struct Codec<rpc::OkValue> {
  static Result<rpc::OkValue> read(const In& in) { return rpc::OkValue{true, in.value()}; }
  static Value write(const rpc::OkValue& v) { return v.value; }
};

template <>
struct Codec<rpc::ClientFrame> : Record<rpc::ClientFrame> {
  static constexpr std::string_view kName = "ClientFrame";
  static constexpr auto kFields = fields(
      field("id", &rpc::ClientFrame::id),
      field("method", &rpc::ClientFrame::method).or_default(),
      field("params", &rpc::ClientFrame::params).or_default(),
      field("cancel", &rpc::ClientFrame::cancel).or_default());
};

template <>
struct Codec<rpc::ServerFrame> : Record<rpc::ServerFrame> {
  static constexpr std::string_view kName = "ServerFrame";
  static constexpr auto kFields = fields(
      field("id", &rpc::ServerFrame::id),
      field("ok", &rpc::ServerFrame::ok).or_default(),
      field("err", &rpc::ServerFrame::err).or_default(),
      field("item", &rpc::ServerFrame::item).or_default(),
      field("done", &rpc::ServerFrame::done).or_default());
};

}  // namespace quarn::json

namespace quarn::rpc {

namespace {

void put_id(std::string& out, std::uint64_t id) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, id);
  out += "{\"id\":";
  out.append(buf, r.ptr);
}

}  // namespace

std::string write_frame(const ClientFrame& f) {
  std::string out;
  out.reserve(128);
  put_id(out, f.id);
  if (f.method) {
    out += ",\"method\":";
    json::quote_to(out, *f.method);
  }
  if (!f.params.is_null()) {
    out += ",\"params\":";
    json::write_to(out, f.params);
  }
  if (f.cancel) out += ",\"cancel\":true";
  out.push_back('}');
  return out;
}

std::string write_frame(const ServerFrame& f) {
  std::string out;
  out.reserve(128);
  put_id(out, f.id);
  if (f.ok.present) {
    out += ",\"ok\":";
    json::write_to(out, f.ok.value);
  }
  if (f.err) {
    out += ",\"err\":";
    json::quote_to(out, *f.err);
  }
  if (f.item) {
    out += ",\"item\":";
    json::write_to(out, *f.item);
  }
  if (f.done) out += ",\"done\":true";
  out.push_back('}');
  return out;
}

std::expected<ClientFrame, json::DecodeError> read_client_frame(std::string_view line) {
  return json::from_str<ClientFrame>(line);
}

std::expected<ServerFrame, json::DecodeError> read_server_frame(std::string_view line) {
  return json::from_str<ServerFrame>(line);
}

std::vector<std::string_view> split_frames(std::string_view message) {
  std::vector<std::string_view> out;
  while (!message.empty()) {
    const std::size_t nl = message.find('\n');
    std::string_view line = message.substr(0, nl);
    message = nl == std::string_view::npos ? std::string_view() : message.substr(nl + 1);
    // A carriage return before the line feed is white space, so trimming drops it.
    line = base::trim(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace quarn::rpc
