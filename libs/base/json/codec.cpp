#include "base/json/codec.h"

namespace quarn::json {

namespace internal {

std::string record_expecting(std::string_view kind_and_name, size_t count) {
  return std::string(kind_and_name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

std::string seq_expecting(size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace internal

Result<size_t> read_tag(const In& in, std::string_view tag_key,
                        std::span<const std::string_view> variants, std::string_view enum_name) {
  const Value* tag = nullptr;
  if (in->is_object()) {
    for (const auto& r : in.repeats()) {
      if (r.key == tag_key) return std::unexpected(in.duplicate_field(tag_key, r.after));
    }
    tag = in->get_object().if_contains(tag_key);
    if (!tag) return std::unexpected(in.missing_field(tag_key));
  } else if (in->is_array()) {
    if (in->get_array().empty()) return std::unexpected(in.missing_field(tag_key));
    tag = &in->get_array()[0];
  } else {
    return std::unexpected(in.invalid_type("internally tagged enum " + std::string(enum_name)));
  }
  In t = in.child(*tag);
  if (t->is_string()) {
    std::string_view s = t->get_string();
    for (size_t k = 0; k < variants.size(); ++k)
      if (variants[k] == s) return k;
    return std::unexpected(t.unknown_variant(s, variants));
  }
  // Only a tagged record nested in another one (its body buffered) may name
  // the variant by its index; a tag read straight from a value must be text.
  if (in.origin() == Origin::kContent && (t->is_int64() || t->is_uint64())) {
    bool negative = t->is_int64() && t->get_int64() < 0;
    if (!negative) {
      uint64_t n = t->is_int64() ? static_cast<uint64_t>(t->get_int64()) : t->get_uint64();
      if (n < variants.size()) return static_cast<size_t>(n);
      return std::unexpected(t.invalid_value("variant index 0 <= i < " +
                                             std::to_string(variants.size())));
    }
  }
  return std::unexpected(t.invalid_type("variant identifier"));
}

In tagged_body(const In& in, Value& storage) {
  if (in->is_object()) return in.as_content();
  Array rest;
  const Array& all = in->get_array();
  for (size_t k = 1; k < all.size(); ++k) rest.push_back(all[k]);
  storage = Value(std::move(rest));
  return in.rebind_content(storage);
}

Value write_tagged(std::string_view tag_key, std::string_view name, const Value& body) {
  Object o;
  o.emplace(tag_key, boost::json::string(name));
  if (body.is_object()) {
    for (const auto& kv : body.get_object()) o.insert_or_assign(kv.key(), kv.value());
  }
  return Value(std::move(o));
}

}  // namespace quarn::json
