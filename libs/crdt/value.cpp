#include "crdt/value.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/json/parse.h"

namespace quarn::crdt {

const Value::List* Value::as_list() const {
  auto p = std::get_if<std::shared_ptr<List>>(&v_);
  return p ? p->get() : nullptr;
}

const Value::Map* Value::as_map() const {
  auto p = std::get_if<std::shared_ptr<Map>>(&v_);
  return p ? p->get() : nullptr;
}

Value::~Value() {
  const Kind k = kind();
  if (k != Kind::List && k != Kind::Map) return;
  // Children of nodes held by no one else move to a list of their own; each
  // is then destroyed with its children already moved out, so destruction
  // never goes deeper than one level whatever the nesting.
  std::vector<Value> detached;
  auto detach = [&detached](Value& v) {
    auto nested = [](const Value& e) {
      const Kind ek = e.kind();
      return ek == Kind::List || ek == Kind::Map;
    };
    if (auto* l = std::get_if<std::shared_ptr<List>>(&v.v_); l && l->use_count() == 1) {
      for (Value& e : **l)
        if (nested(e)) detached.push_back(std::move(e));
    } else if (auto* m = std::get_if<std::shared_ptr<Map>>(&v.v_); m && m->use_count() == 1) {
      for (auto& [key, e] : **m)
        if (nested(e)) detached.push_back(std::move(e));
    }
  };
  detach(*this);
  while (!detached.empty()) {
    Value v = std::move(detached.back());
    detached.pop_back();
    detach(v);
  }
}

std::optional<int> Value::plain_depth(int limit) const {
  // Walks with an explicit stack of (node, depth).
  std::vector<std::pair<const Value*, int>> todo{{this, 0}};
  int deepest = 0;
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    switch (v->kind()) {
      case Kind::Container: return std::nullopt;
      case Kind::List:
      case Kind::Map:
        deepest = std::max(deepest, depth + 1);
        if (deepest > limit) return deepest;
        if (auto* l = v->as_list()) {
          for (const Value& e : *l) todo.emplace_back(&e, depth + 1);
        } else {
          for (const auto& [k, e] : *v->as_map()) todo.emplace_back(&e, depth + 1);
        }
        break;
      default: break;
    }
  }
  return deepest;
}

bool operator==(const Value& a, const Value& b) {
  // Pairs still to compare: an explicit stack instead of recursion.
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::Null: break;
      case Value::Kind::Bool:
        if (*x->as_bool() != *y->as_bool()) return false;
        break;
      case Value::Kind::I64:
        if (*x->as_i64() != *y->as_i64()) return false;
        break;
      case Value::Kind::F64: {
        const double p = *x->as_f64(), q = *y->as_f64();
        if (!(p == q || (std::isnan(p) && std::isnan(q)))) return false;
        break;
      }
      case Value::Kind::String:
        if (*x->as_string() != *y->as_string()) return false;
        break;
      case Value::Kind::List: {
        const auto* l = x->as_list();
        const auto* r = y->as_list();
        if (l == r) break;
        if (l->size() != r->size()) return false;
        for (std::size_t i = 0; i < l->size(); ++i) todo.emplace_back(&(*l)[i], &(*r)[i]);
        break;
      }
      case Value::Kind::Map: {
        const auto* l = x->as_map();
        const auto* r = y->as_map();
        if (l == r) break;
        if (l->size() != r->size()) return false;
        for (auto i = l->begin(), j = r->begin(); i != l->end(); ++i, ++j) {
          if (i->first != j->first) return false;
          todo.emplace_back(&i->second, &j->second);
        }
        break;
      }
      case Value::Kind::Container:
        if (*x->as_container() != *y->as_container()) return false;
        break;
    }
  }
  return true;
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

void append_debug(std::string& out, const Value& v, int depth) {
  if (depth > json::kMaxDepth) {
    out += "...";
    return;
  }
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
        append_debug(out, e, depth + 1);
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
        append_debug(out, e, depth + 1);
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
  append_debug(out, *this, 0);
  return out;
}

}  // namespace quarn::crdt
