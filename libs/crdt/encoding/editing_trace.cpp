#include "crdt/encoding/editing_trace.h"

#include <zlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>

namespace quarn::crdt::encoding {

std::expected<std::string, std::string> read_gzip_file(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected("cannot open " + path);
  gzbuffer(f, 1 << 17);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const int n = gzread(f, buf, sizeof buf);
    if (n < 0) {
      int code = 0;
      std::string why = gzerror(f, &code);
      gzclose(f);
      return std::unexpected("cannot read " + path + ": " + why);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  gzclose(f);
  return out;
}

std::expected<EditingTrace, std::string> load_editing_trace(const std::string& path) {
  auto text = read_gzip_file(path);
  if (!text) return std::unexpected(text.error());
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*text, ec);
  if (ec) return std::unexpected("bad editing trace " + path + ": " + ec.message());
  const auto* root = v.if_object();
  if (root == nullptr) return std::unexpected("bad editing trace " + path + ": not an object");
  EditingTrace trace;
  auto str_field = [&](const char* key, std::string& dst) {
    if (const auto* s = root->if_contains(key); s != nullptr && s->is_string()) dst = std::string(s->get_string());
  };
  str_field("startContent", trace.start_content);
  str_field("endContent", trace.end_content);
  const auto* txns = root->if_contains("txns");
  if (txns == nullptr || !txns->is_array()) return std::unexpected("bad editing trace " + path + ": no txns");
  for (const auto& txn : txns->get_array()) {
    const auto* patches = txn.is_object() ? txn.get_object().if_contains("patches") : nullptr;
    if (patches == nullptr || !patches->is_array()) continue;
    for (const auto& p : patches->get_array()) {
      const auto* a = p.if_array();
      if (a == nullptr || a->size() != 3 || !(*a)[0].is_number() || !(*a)[1].is_number() || !(*a)[2].is_string()) {
        return std::unexpected("bad editing trace " + path + ": malformed patch");
      }
      TracePatch tp;
      tp.position = static_cast<std::uint32_t>((*a)[0].to_number<std::int64_t>());
      tp.delete_count = static_cast<std::uint32_t>((*a)[1].to_number<std::int64_t>());
      tp.insert = std::string((*a)[2].get_string());
      trace.patches.push_back(std::move(tp));
    }
    trace.txn_ends.push_back(trace.patches.size());
  }
  return trace;
}

std::string editing_trace_path(const std::string& source_dir, const std::string& name) {
  // The shared data folder sits beside the checkout.
  return (std::filesystem::path(source_dir) / ".." / "shared" / "data" / "editing-traces" / name).string();
}

}  // namespace quarn::crdt::encoding
