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

namespace {

// The first field (in table order) a key names, or fields.size().
size_t field_named(std::span<const FieldSlot> fields, std::string_view key) {
  size_t i = 0;
  while (i < fields.size() && !fields[i].accepts(key)) ++i;
  return i;
}

// Which fields were read; inline for records of up to 64 fields.
class SeenFields {
 public:
  explicit SeenFields(size_t n) {
    if (n > kInline) more_.assign(n, false);
  }
  bool test(size_t i) const { return more_.empty() ? ((bits_ >> i) & 1) != 0 : more_[i]; }
  void set(size_t i) {
    if (more_.empty()) {
      bits_ |= uint64_t{1} << i;
    } else {
      more_[i] = true;
    }
  }

 private:
  static constexpr size_t kInline = 64;
  uint64_t bits_ = 0;
  std::vector<bool> more_;
};

}  // namespace

std::optional<DecodeError> read_record_object(const In& in, void* record, const RecordShape& shape) {
  const auto fields = shape.fields;
  SeenFields seen(fields.size());
  const Object& obj = in->get_object();
  const auto repeats = in.repeats();

  // A key the text gave twice is refused where the reader met it again, when
  // it names a field.
  auto check_repeats = [&](uint32_t ordinal) -> std::optional<DecodeError> {
    for (const auto& r : repeats) {
      if (r.ordinal != ordinal) continue;
      const size_t i = field_named(fields, r.key);
      if (i < fields.size()) return in.duplicate_field(fields[i].key, r.after);
    }
    return std::nullopt;
  };

  uint32_t ordinal = 0;
  for (const auto& kv : obj) {
    if (!repeats.empty()) {
      if (auto err = check_repeats(ordinal)) return err;
    }
    ++ordinal;
    const std::string_view key = kv.key();
    const size_t i = field_named(fields, key);
    if (i == fields.size()) {
      if (shape.deny_unknown) {
        std::vector<std::string_view> names;
        names.reserve(fields.size());
        for (const auto& f : fields) names.push_back(f.key);
        return in.child(kv.value()).unknown_field(key, names);
      }
      continue;
    }
    if (seen.test(i)) return in.error_at_end("duplicate field `" + std::string(fields[i].key) + "`");
    seen.set(i);
    if (auto err = fields[i].read(in.child(kv.value()), record)) return err;
  }
  if (!repeats.empty()) {
    if (auto err = check_repeats(ordinal)) return err;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen.test(i) && !(fields[i].flags & (kOptional | kDefault))) return in.missing_field(fields[i].key);
  }
  return std::nullopt;
}

std::optional<DecodeError> read_record_array(const In& in, void* record, const RecordShape& shape) {
  const auto fields = shape.fields;
  const size_t n = fields.size();
  const Array& arr = in->get_array();
  for (size_t i = 0; i < n; ++i) {
    if (i < arr.size()) {
      if (auto err = fields[i].read(in.child(arr[i]), record)) return err;
    } else if (!(fields[i].flags & kDefault)) {
      // The length reported is the missing field's position, which is past
      // the end unless a defaulted field stands before it.
      return in.invalid_length(i, record_expecting(shape.expecting(), n));
    }
  }
  if (arr.size() > n) {
    switch (in.origin()) {
      case Origin::kText:
        return in.child(arr[n]).trailing();
      case Origin::kValue:
        return in.invalid_length(arr.size(), "fewer elements in array");
      case Origin::kContent:
        return in.invalid_length(arr.size(), seq_expecting(n));
    }
  }
  return std::nullopt;
}

void write_record_fields(const void* record, Object& o, std::span<const FieldWriter> writers) {
  for (const auto write : writers) write(record, o);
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
