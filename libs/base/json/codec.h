// The record codec: declarative JSON readers and writers for records.
//
// Each record type gets a `Codec` specialisation that lists its fields once;
// reading and writing follow the table, and every failure comes out in the
// system's fixed message forms ("missing field `id`", "duplicate field `id`",
// "invalid type: integer `7`, expected a string", "invalid length 1, expected
// struct Pin with 3 elements"), with the position when read from text.
//
//   struct Point { int64_t x = 0; std::optional<std::string> label; bool hidden = false; };
//
//   template <> struct quarn::json::Codec<Point> : quarn::json::Record<Point> {
//     static constexpr std::string_view kName = "Point";
//     static constexpr auto kFields = quarn::json::fields(
//         field("x", &Point::x),                                // required
//         field("label", &Point::label).skip_if_none(),         // optional, omitted when absent
//         field("hidden", &Point::hidden).or_default().skip_if_false());
//   };
//
//   auto p = quarn::json::from_str<Point>(R"({"x":1})");   // std::expected<Point, DecodeError>
//   std::string s = quarn::json::to_string(*p);              // {"x":1}
//
// Field rules:
//  - a plain member is required; a std::optional member may be missing or
//    null (absent); `or_default()` lets a missing field keep the member's
//    default (null is still refused unless the member is optional);
//  - unknown keys are skipped (set `kDenyUnknown = true` to refuse them);
//  - a record also reads from its positional array form: elements in field
//    order; fields with `or_default()` may be left off at the end;
//  - writing follows declaration order; an absent optional is written as null
//    unless `skip_if_none()`; `skip_if_empty()` / `skip_if_false()` /
//    `skip_if_default()` omit a field whose value is empty, false or default;
//    `skip_if(pred)` omits it when the predicate holds.
//
// Unit enumerations written as strings derive from `EnumCodec` with a table
// of (value, name) pairs; see below. Types with other shapes specialise
// `Codec<T>` by hand with `static Result<T> read(const In&)` and
// `static Value write(const T&)`, using the cursor API of json/reader.h.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/error.h"
#include "base/json/parse.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace quarn::json {

template <class T>
using Result = std::expected<T, DecodeError>;

template <class T, class Enable = void>
struct Codec;

// ----- entry points ---------------------------------------------------------

template <class T>
[[nodiscard]] Result<T> read(const In& in) {
  return Codec<T>::read(in);
}

// Reads a held value (messages carry no position).
template <class T>
[[nodiscard]] Result<T> from_value(const Value& v) {
  return Codec<T>::read(In(v));
}

// Reads JSON text (messages carry " at line L column C").
template <class T>
[[nodiscard]] Result<T> from_str(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return Codec<T>::read(In(*parsed));
}

template <class T>
[[nodiscard]] Value to_value(const T& t) {
  return Codec<T>::write(t);
}

template <class T>
[[nodiscard]] std::string to_string(const T& t) {
  return write(Codec<T>::write(t));
}

template <class T>
[[nodiscard]] std::string to_string_pretty(const T& t) {
  return write_pretty(Codec<T>::write(t));
}

// ----- scalars --------------------------------------------------------------

template <>
struct Codec<bool> {
  static Result<bool> read(const In& in) { return read_bool(in); }
  static Value write(bool b) { return Value(b); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const In& in) { return read_string(in); }
  static Value write(const std::string& s) { return Value(boost::json::string(s)); }
};

namespace internal {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else return "i64";
}
}  // namespace internal

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                 !std::is_same_v<I, char>>> {
  static Result<I> read(const In& in) {
    if constexpr (std::is_unsigned_v<I>) {
      auto r = read_unsigned(in, std::numeric_limits<I>::max(), internal::int_name<I>());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<I>(*r);
    } else {
      auto r = read_signed(in, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                           internal::int_name<I>());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<I>(*r);
    }
  }
  static Value write(I i) {
    if constexpr (std::is_unsigned_v<I>) {
      if (static_cast<uint64_t>(i) > static_cast<uint64_t>(INT64_MAX))
        return Value(static_cast<uint64_t>(i));
    }
    return Value(static_cast<int64_t>(i));
  }
};

// A machine-size count: reads as an unsigned integer, named "usize" in messages.
struct Usize {
  size_t value = 0;
  constexpr Usize() = default;
  constexpr Usize(size_t v) : value(v) {}  // NOLINT: implicit by design
  constexpr operator size_t() const { return value; }
};

template <>
struct Codec<Usize> {
  static Result<Usize> read(const In& in) {
    auto r = read_unsigned(in, SIZE_MAX, "usize");
    if (!r) return std::unexpected(std::move(r.error()));
    return Usize{static_cast<size_t>(*r)};
  }
  static Value write(Usize u) { return Codec<uint64_t>::write(u.value); }
};

template <>
struct Codec<double> {
  static Result<double> read(const In& in) { return read_f64(in, "f64"); }
  static Value write(double d) { return Value(d); }
};

template <>
struct Codec<float> {
  static Result<float> read(const In& in) {
    auto r = read_f64(in, "f32");
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<float>(*r);
  }
  // Stored so that it prints as the float's own shortest text (0.1f as 0.1).
  static Value write(float f) { return Value(f32_as_f64(f)); }
};

// Any JSON value, taken as it is.
template <>
struct Codec<Value> {
  static Result<Value> read(const In& in) { return in.value(); }
  static Value write(const Value& v) { return v; }
};

template <>
struct Codec<Object> {
  static Result<Object> read(const In& in) {
    if (!in->is_object()) return std::unexpected(in.invalid_type("a map"));
    return in->get_object();
  }
  static Value write(const Object& o) { return Value(o); }
};

// ----- containers -----------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const In& in) {
    if (in->is_null()) return std::optional<T>();
    auto r = Codec<T>::read(in);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static Value write(const std::optional<T>& o) {
    return o ? Codec<T>::write(*o) : Value(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const In& in) {
    if (!in->is_array()) return std::unexpected(in.invalid_type("a sequence"));
    std::vector<T> out;
    out.reserve(in->get_array().size());
    for (const Value& e : in->get_array()) {
      auto r = Codec<T>::read(in.child(e));
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Value write(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Codec<T>::write(e));
    return Value(std::move(a));
  }
};

// A map with sorted keys.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const In& in) {
    if (!in->is_object()) return std::unexpected(in.invalid_type("a map"));
    std::map<std::string, T> out;
    for (const auto& kv : in->get_object()) {
      auto r = Codec<T>::read(in.child(kv.value()));
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(std::string(kv.key()), std::move(*r));
    }
    return out;
  }
  static Value write(const std::map<std::string, T>& m) {
    Object o;
    o.reserve(m.size());
    for (const auto& [k, v] : m) o.emplace(k, Codec<T>::write(v));
    return Value(std::move(o));
  }
};

// A map that keeps the order of its entries.
template <class T>
struct Codec<std::vector<std::pair<std::string, T>>> {
  using Type = std::vector<std::pair<std::string, T>>;
  static Result<Type> read(const In& in) {
    if (!in->is_object()) return std::unexpected(in.invalid_type("a map"));
    Type out;
    for (const auto& kv : in->get_object()) {
      auto r = Codec<T>::read(in.child(kv.value()));
      if (!r) return std::unexpected(std::move(r.error()));
      out.emplace_back(std::string(kv.key()), std::move(*r));
    }
    return out;
  }
  static Value write(const Type& m) {
    Object o;
    o.reserve(m.size());
    for (const auto& [k, v] : m) o.insert_or_assign(k, Codec<T>::write(v));
    return Value(std::move(o));
  }
};

// ----- unit enumerations ----------------------------------------------------

// Base for enumerations written as strings. The derived Codec provides
//   static constexpr std::array kNames = {std::pair{E::kA, std::string_view("a")}, ...};
// and optionally kAliases (extra accepted spellings, same shape) and
// kExpecting (defaults to the written names, in order, for messages).
template <class E>
struct EnumCodec {
  static std::string_view name_of(E e) {
    for (const auto& [v, n] : Codec<E>::kNames)
      if (v == e) return n;
    return {};
  }
  static std::optional<E> parse(std::string_view s) {
    for (const auto& [v, n] : Codec<E>::kNames)
      if (n == s) return v;
    if constexpr (requires { Codec<E>::kAliases; }) {
      for (const auto& [v, n] : Codec<E>::kAliases)
        if (n == s) return v;
    }
    return std::nullopt;
  }
  static std::vector<std::string_view> expecting() {
    std::vector<std::string_view> out;
    if constexpr (requires { Codec<E>::kExpecting; }) {
      for (auto n : Codec<E>::kExpecting) out.push_back(n);
    } else {
      for (const auto& [v, n] : Codec<E>::kNames) out.push_back(n);
    }
    return out;
  }
  // A string naming the variant, or an object whose single key names it and
  // holds null.
  static Result<E> read(const In& in) {
    if (in->is_string()) return lookup(in, in->get_string());
    if (in->is_object()) {
      const Object& o = in->get_object();
      if (o.size() != 1) return std::unexpected(in.invalid_value("map with a single key"));
      const auto& entry = *o.begin();
      auto e = lookup(in, entry.key());
      if (!e) return e;
      if (!entry.value().is_null())
        return std::unexpected(in.child(entry.value()).invalid_type("unit"));
      return e;
    }
    return std::unexpected(not_a_variant(in));
  }
  static Result<E> lookup(const In& in, std::string_view s) {
    if (auto e = parse(s)) return *e;
    auto names = expecting();
    return std::unexpected(in.unknown_variant(s, names));
  }
  static Value write(E e) { return Value(boost::json::string(name_of(e))); }

  // What a reader reports for a value that cannot name a variant.
  static DecodeError not_a_variant(const In& in) {
    if (in.origin() == Origin::kText) return in.peek_error("expected value");
    return in.invalid_type("string or map");
  }
};

// ----- records --------------------------------------------------------------

namespace internal {

enum FieldFlag : uint8_t {
  kOptional = 1,     // may be missing from the object form
  kDefault = 2,      // may be missing from either form; keeps the default
  kSkipNone = 4,     // absent optional: not written
  kSkipEmpty = 8,    // empty container or string: not written
  kSkipFalse = 16,   // false: not written
  kSkipDefault = 32  // equal to a default-constructed value: not written
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace internal

template <class T, class M>
struct FieldDef {
  std::string_view key;
  M T::*member;
  uint8_t flags = 0;
  std::string_view alias{};
  bool (*skip)(const M&) = nullptr;

  constexpr FieldDef or_default() const { return with(internal::kDefault); }
  constexpr FieldDef skip_if_none() const { return with(internal::kSkipNone); }
  constexpr FieldDef skip_if_empty() const { return with(internal::kSkipEmpty); }
  constexpr FieldDef skip_if_false() const { return with(internal::kSkipFalse); }
  constexpr FieldDef skip_if_default() const { return with(internal::kSkipDefault); }
  // Omits the field when `pred` holds, e.g.
  //   .skip_if(+[](const Access& a) { return a == Access::kFull; })
  constexpr FieldDef skip_if(bool (*pred)(const M&)) const {
    FieldDef f = *this;
    f.skip = pred;
    return f;
  }
  constexpr FieldDef also(std::string_view other_key) const {
    FieldDef f = *this;
    f.alias = other_key;
    return f;
  }
  constexpr bool accepts(std::string_view k) const {
    return k == key || (!alias.empty() && k == alias);
  }

 private:
  constexpr FieldDef with(uint8_t flag) const {
    FieldDef f = *this;
    f.flags = static_cast<uint8_t>(f.flags | flag);
    return f;
  }
};

template <class T, class M>
constexpr FieldDef<T, M> field(std::string_view key, M T::*member) {
  return FieldDef<T, M>{key, member,
                        static_cast<uint8_t>(internal::is_optional<M>::value ? internal::kOptional
                                                                             : 0)};
}

// A record's field table: `static constexpr auto kFields = fields(field(...), ...);`.
// A plain aggregate, indexed like a tuple. A `std::tuple{...}` table reads and
// writes the same, but deducing its type costs the compiler a second or more
// per dozen records in every source that includes the table.
namespace internal {
template <size_t I, class F>
struct FieldLeaf {
  F value;
};
template <class Seq, class... F>
struct FieldTable;
template <size_t... I, class... F>
struct FieldTable<std::index_sequence<I...>, F...> : FieldLeaf<I, F>... {};

template <size_t I, class F>
constexpr const F& leaf(const FieldLeaf<I, F>& l) {
  return l.value;
}
template <class Table>
struct field_count : std::tuple_size<Table> {};
template <class Seq, class... F>
struct field_count<FieldTable<Seq, F...>> : std::integral_constant<size_t, sizeof...(F)> {};

// The field at `I` of a table built by `fields` or of a std::tuple.
template <size_t I, class Table>
constexpr const auto& field_at(const Table& table) {
  if constexpr (requires { leaf<I>(table); }) {
    return leaf<I>(table);
  } else {
    return std::get<I>(table);
  }
}
}  // namespace internal

template <class... F>
using Fields = internal::FieldTable<std::index_sequence_for<F...>, F...>;

template <class... F>
constexpr Fields<F...> fields(F... f) {
  return Fields<F...>{{f}...};
}

// The number of fields of a table built by `fields` or of a std::tuple.
template <class Table>
inline constexpr size_t field_count_v = internal::field_count<std::remove_cvref_t<Table>>::value;

namespace internal {

template <class M>
bool skip_value(const M& m, uint8_t flags) {
  if constexpr (is_optional<M>::value) {
    if ((flags & kSkipNone) && !m) return true;
  }
  if constexpr (requires { m.empty(); }) {
    if ((flags & kSkipEmpty) && m.empty()) return true;
  }
  if constexpr (std::is_same_v<M, bool>) {
    if ((flags & kSkipFalse) && !m) return true;
  }
  if constexpr (std::equality_comparable<M> && std::is_default_constructible_v<M>) {
    if ((flags & kSkipDefault) && m == M{}) return true;
  }
  return false;
}

std::string record_expecting(std::string_view kind_and_name, size_t count);
std::string seq_expecting(size_t count);

// One field of a record's table with its value type erased: the record
// readers and the writer loop over these in codec.cpp, so a record costs its
// users only a small reader and writer per field, not a copy of the loops.
struct FieldSlot {
  std::string_view key;
  std::string_view alias;
  uint8_t flags;
  // Reads the value at `in` into this field of the record at `record`.
  std::optional<DecodeError> (*read)(const In& in, void* record);

  bool accepts(std::string_view k) const { return k == key || (!alias.empty() && k == alias); }
};

struct RecordShape {
  std::span<const FieldSlot> fields;
  bool deny_unknown;
  // The record's name for messages ("struct Pin").
  std::string (*expecting)();
};

// The table loops (codec.cpp). `record` is a default-constructed record.
std::optional<DecodeError> read_record_object(const In& in, void* record, const RecordShape& shape);
std::optional<DecodeError> read_record_array(const In& in, void* record, const RecordShape& shape);
// Writes one field of the record at `record` into `o`, unless skipped. Kept
// apart from FieldSlot so that a record only read never compiles its writer.
using FieldWriter = void (*)(const void* record, Object& o);
void write_record_fields(const void* record, Object& o, std::span<const FieldWriter> writers);

template <class T, size_t I>
std::optional<DecodeError> read_field(const In& in, void* record) {
  constexpr const auto& f = field_at<I>(Codec<T>::kFields);
  auto& m = static_cast<T*>(record)->*(f.member);
  using M = std::remove_cvref_t<decltype(m)>;
  auto r = Codec<M>::read(in);
  if (!r) return std::move(r.error());
  m = std::move(*r);
  return std::nullopt;
}

template <class T, size_t I>
void write_field(const void* record, Object& o) {
  constexpr const auto& f = field_at<I>(Codec<T>::kFields);
  const auto& m = static_cast<const T*>(record)->*(f.member);
  if (skip_value(m, f.flags)) return;
  if (f.skip && f.skip(m)) return;
  using M = std::remove_cvref_t<decltype(m)>;
  o.insert_or_assign(f.key, Codec<M>::write(m));
}

template <class T, size_t... I>
constexpr std::array<FieldSlot, sizeof...(I)> field_slots(std::index_sequence<I...>) {
  [[maybe_unused]] constexpr const auto& fields = Codec<T>::kFields;
  return {FieldSlot{field_at<I>(fields).key, field_at<I>(fields).alias, field_at<I>(fields).flags,
                    &read_field<T, I>}...};
}

template <class T, size_t... I>
constexpr std::array<FieldWriter, sizeof...(I)> field_writers(std::index_sequence<I...>) {
  return {&write_field<T, I>...};
}

}  // namespace internal

// Base of a record's Codec; the derived Codec<T> supplies kName and kFields
// (and optionally kExpecting, e.g. "struct variant Change::Pin", and
// kDenyUnknown).
template <class T>
struct Record {
  static std::string expecting() {
    if constexpr (requires { Codec<T>::kExpecting; }) {
      return std::string(Codec<T>::kExpecting);
    } else {
      return "struct " + std::string(Codec<T>::kName);
    }
  }

  static Result<T> read(const In& in) {
    if (in->is_object()) return read_object(in);
    if (in->is_array()) return read_array(in);
    return std::unexpected(in.invalid_type(expecting()));
  }

  // Reads the object form (entries in any order, unknown keys skipped).
  static Result<T> read_object(const In& in) {
    T out{};
    if (auto err = internal::read_record_object(in, &out, shape())) return std::unexpected(std::move(*err));
    return out;
  }

  // Reads the positional form: elements in field order.
  static Result<T> read_array(const In& in) {
    T out{};
    if (auto err = internal::read_record_array(in, &out, shape())) return std::unexpected(std::move(*err));
    return out;
  }

  // Writes the fields into `o` (after whatever it already holds).
  static void write_fields(const T& t, Object& o) {
    static constexpr auto kWriters = internal::field_writers<T>(field_indices());
    internal::write_record_fields(&t, o, kWriters);
  }

  static Value write(const T& t) {
    Object o;
    write_fields(t, o);
    return Value(std::move(o));
  }

 private:
  static constexpr auto field_indices() {
    return std::make_index_sequence<field_count_v<decltype(Codec<T>::kFields)>>{};
  }
  static const internal::RecordShape& shape() {
    static constexpr auto kSlots = internal::field_slots<T>(field_indices());
    static constexpr internal::RecordShape kShape{kSlots, deny_unknown(), &expecting};
    return kShape;
  }
  static constexpr bool deny_unknown() {
    if constexpr (requires { Codec<T>::kDenyUnknown; }) {
      return Codec<T>::kDenyUnknown;
    } else {
      return false;
    }
  }
};

// ----- internally tagged records --------------------------------------------

// Reads the tag of an internally tagged record ({"type": "name", ...fields}):
// the index of the variant it names. `enum_name` is the type's name for
// messages ("internally tagged enum Frame"). A held value may also be the
// positional form, whose first element is the tag. Variant fields are then
// read with `In::as_content()` of the same value.
[[nodiscard]] Result<size_t> read_tag(const In& in, std::string_view tag_key,
                                      std::span<const std::string_view> variants,
                                      std::string_view enum_name);

// The cursor over a tagged record's own fields: the same object (content
// mode), or for the positional form the elements after the tag, copied into
// `storage`.
[[nodiscard]] In tagged_body(const In& in, Value& storage);

// Reads variant record R of an internally tagged record whose tag was read
// with read_tag.
template <class R>
[[nodiscard]] Result<R> read_tagged_body(const In& in) {
  Value storage;
  In body = tagged_body(in, storage);
  if (body->is_object()) return Codec<R>::read_object(body);
  return Codec<R>::read_array(body);
}

// Writes {"<tag_key>": "<name>", ...fields of `body`}.
[[nodiscard]] Value write_tagged(std::string_view tag_key, std::string_view name,
                                 const Value& body);

}  // namespace quarn::json
