#include "crdt/value.h"

#include <bit>
#include <cmath>
#include <cstdio>

namespace quarn::crdt {

const Value::List* Value::as_list() const {
  auto p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? p->get() : nullptr;
}

const Value::Map* Value::as_map() const {
  auto p = std::get_if<std::shared_ptr<const Map>>(&v_);
  return p ? p->get() : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return *a.as_bool() == *b.as_bool();
    case Value::Kind::I64: return *a.as_i64() == *b.as_i64();
    case Value::Kind::F64: {
      double x = *a.as_f64(), y = *b.as_f64();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Value::Kind::String: return *a.as_string() == *b.as_string();
    case Value::Kind::List: return a.as_list() == b.as_list() || *a.as_list() == *b.as_list();
    case Value::Kind::Map: return a.as_map() == b.as_map() || *a.as_map() == *b.as_map();
    case Value::Kind::Container: return *a.as_container() == *b.as_container();
  }
  return false;
}

namespace {
void append_quoted(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_debug(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += *v.as_bool() ? "true" : "false"; break;
    case Value::Kind::I64: out += std::to_string(*v.as_i64()); break;
    case Value::Kind::F64: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", *v.as_f64());
      out += buf;
      break;
    }
    case Value::Kind::String: append_quoted(out, *v.as_string()); break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (auto& e : *v.as_list()) {
        if (!first) out += ',';
        first = false;
        append_debug(out, e);
      }
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (auto& [k, e] : *v.as_map()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, k);
        out += ':';
        append_debug(out, e);
      }
      out += '}';
      break;
    }
    case Value::Kind::Container: out += v.as_container()->to_string(); break;
  }
}
}  // namespace

std::string Value::debug_string() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

}  // namespace quarn::crdt
