#include "proto/json_support.h"

namespace quarn::json {

Result<base::UtcTime> Codec<base::UtcTime>::read(const In& in) {
  if (!in->is_string()) return std::unexpected(in.invalid_type("an RFC 3339 formatted date and time string"));
  auto t = base::parse_rfc3339(in->get_string());
  if (!t) return std::unexpected(in.error(t.error().message()));
  return *t;
}

Value Codec<base::UtcTime>::write(const base::UtcTime& t) { return Value(boost::json::string(base::format_rfc3339(t))); }

Result<proto::HarnessId> Codec<proto::HarnessId>::read(const In& in) {
  auto s = read_string(in);
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto id = proto::HarnessId::from_slug(*s)) return *id;
  const auto& forms = proto::HarnessId::accepted_forms();
  return std::unexpected(in.unknown_variant(*s, forms));
}

Value Codec<proto::HarnessId>::write(const proto::HarnessId& id) { return Value(boost::json::string(id.slug())); }

}  // namespace quarn::json
