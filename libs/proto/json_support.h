// JSON codecs shared by the protocol records: UTC times as RFC 3339 text,
// harness ids as slugs, and the run settings as their wire strings.
//
// Record headers declare `Codec<T>` with their field tables and only declare
// read/write (QUARN_PROTO_RECORD_IO), so the table code is generated once in
// the library instead of in every user.
#pragma once

#include "base/json/codec.h"
#include "base/time.h"
#include "proto/harness_id.h"
#include "proto/run_settings.h"

// Declares read and write of a record codec; define them with
// QUARN_PROTO_DEFINE_RECORD_IO in one source file.
#define QUARN_PROTO_RECORD_IO(T)                                      \
  static ::quarn::json::Result<T> read(const ::quarn::json::In& in); \
  static ::quarn::json::Value write(const T& v)

#define QUARN_PROTO_DEFINE_RECORD_IO(T)                                                \
  ::quarn::json::Result<T> quarn::json::Codec<T>::read(const ::quarn::json::In& in) { \
    return ::quarn::json::Record<T>::read(in);                                         \
  }                                                                                    \
  ::quarn::json::Value quarn::json::Codec<T>::write(const T& v) { return ::quarn::json::Record<T>::write(v); }

// A unit enumeration written as strings, e.g.
//   QUARN_PROTO_ENUM(proto::Kind, QUARN_PROTO_NAME(proto::Kind, kA, "a"), ...);
// Used inside namespace quarn::json.
#define QUARN_PROTO_ENUM(E, ...)                  \
  template <>                                     \
  struct Codec<E> : EnumCodec<E> {                \
    static constexpr std::array kNames = {__VA_ARGS__}; \
  }
#define QUARN_PROTO_NAME(E, v, s) std::pair{E::v, std::string_view(s)}

// A record with a field table whose read/write are defined once in the
// library (QUARN_PROTO_DEFINE_RECORD_IO). Used inside namespace quarn::json.
#define QUARN_PROTO_RECORD(TYPE, NAME, ...)            \
  template <>                                          \
  struct Codec<TYPE> : Record<TYPE> {                  \
    using T = TYPE;                                    \
    static constexpr std::string_view kName = NAME;    \
    static constexpr auto kFields = fields(__VA_ARGS__); \
    QUARN_PROTO_RECORD_IO(T);                          \
  }

namespace quarn::json {

// RFC 3339 text in UTC with "Z" (fraction only when not zero).
template <>
struct Codec<base::UtcTime> {
  static Result<base::UtcTime> read(const In& in);
  static Value write(const base::UtcTime& t);
};

// The slug; reading refuses unknown slugs with the list of accepted forms.
template <>
struct Codec<proto::HarnessId> {
  static Result<proto::HarnessId> read(const In& in);
  static Value write(const proto::HarnessId& id);
};

template <>
struct Codec<proto::ReasoningLevel> : EnumCodec<proto::ReasoningLevel> {
  using E = proto::ReasoningLevel;
  static constexpr std::array kNames = {
      std::pair{E::kMinimal, std::string_view("minimal")},     std::pair{E::kLow, std::string_view("low")},
      std::pair{E::kMedium, std::string_view("medium")},       std::pair{E::kHigh, std::string_view("high")},
      std::pair{E::kXhigh, std::string_view("xhigh")},         std::pair{E::kMax, std::string_view("max")},
      std::pair{E::kUltra, std::string_view("ultra")},         std::pair{E::kUltracode, std::string_view("ultracode")},
      std::pair{E::kUltrathink, std::string_view("ultrathink")}};
};

template <>
struct Codec<proto::SandboxLevel> : EnumCodec<proto::SandboxLevel> {
  using E = proto::SandboxLevel;
  static constexpr std::array kNames = {std::pair{E::kReadOnly, std::string_view("read-only")},
                                        std::pair{E::kWorkspaceWrite, std::string_view("workspace-write")},
                                        std::pair{E::kDangerFullAccess, std::string_view("danger-full-access")}};
};

template <>
struct Codec<proto::AccessMode> : EnumCodec<proto::AccessMode> {
  using E = proto::AccessMode;
  static constexpr std::array kNames = {std::pair{E::kSupervised, std::string_view("supervised")},
                                        std::pair{E::kAutoAcceptEdits, std::string_view("auto-accept-edits")},
                                        std::pair{E::kAuto, std::string_view("auto")},
                                        std::pair{E::kFullAccess, std::string_view("full-access")}};
};

template <>
struct Codec<proto::SteeringMode> : EnumCodec<proto::SteeringMode> {
  using E = proto::SteeringMode;
  static constexpr std::array kNames = {std::pair{E::kStepBoundary, std::string_view("step-boundary")},
                                        std::pair{E::kTurnBoundary, std::string_view("turn-boundary")}};
};

}  // namespace quarn::json
