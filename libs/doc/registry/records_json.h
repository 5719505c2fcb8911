// JSON forms of the registry records: compact objects with camel-case keys in
// a fixed order (`last_ms` keeps its underscore). Readers skip unknown keys,
// refuse a key given twice, fill missing optional keys with defaults and also
// take the positional array form; `inFlight` of a batch is never written.
//
// The field tables live here; the readers and writers are generated once in
// records_json.cpp. Include this only where records are read or written.
#pragma once

#include "doc/registry/row.h"
#include "proto/json_support.h"

namespace quarn::json {

QUARN_PROTO_ENUM(doc::registry::OpKind, QUARN_PROTO_NAME(doc::registry::OpKind, kUpsert, "upsert"),
                 QUARN_PROTO_NAME(doc::registry::OpKind, kUpdate, "update"),
                 QUARN_PROTO_NAME(doc::registry::OpKind, kDelete, "delete"));

QUARN_PROTO_RECORD(doc::registry::HlcClock, "HlcClock", field("last_ms", &T::last_ms),
                   field("counter", &T::counter));

QUARN_PROTO_RECORD(doc::registry::RegistryRow, "RegistryRow", field("kind", &T::kind), field("id", &T::id),
                   field("seq", &T::seq).or_default(), field("deleted", &T::deleted).or_default(),
                   field("delHlc", &T::del_hlc).or_default().skip_if_none(),
                   field("fields", &T::fields).or_default(), field("clocks", &T::clocks).or_default());

QUARN_PROTO_RECORD(doc::registry::RowOp, "RowOp", field("kind", &T::kind), field("id", &T::id),
                   field("op", &T::op), field("set", &T::set).skip_if_none(), field("hlc", &T::hlc),
                   field("clocks", &T::clocks).or_default().skip_if_none());

QUARN_PROTO_RECORD(doc::registry::PendingBatch, "PendingBatch", field("batch", &T::batch),
                   field("ops", &T::ops),
                   field("inFlight", &T::in_flight).or_default().skip_if(+[](const bool&) { return true; }));

}  // namespace quarn::json
