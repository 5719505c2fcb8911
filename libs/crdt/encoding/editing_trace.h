// Reading gzip files and the editing-trace format used by tests and
// benchmarks: {startContent, endContent, txns: [{time, patches: [[position,
// deleteCount, insertText], ...]}]}, positions in Unicode scalars.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quarn::crdt::encoding {

// The whole decompressed content of a gzip file; the error is a sentence.
std::expected<std::string, std::string> read_gzip_file(const std::string& path);

struct TracePatch {
  std::uint32_t position = 0;  // Unicode scalars
  std::uint32_t delete_count = 0;
  std::string insert;  // UTF-8
};

struct EditingTrace {
  std::string start_content;
  std::string end_content;
  std::vector<TracePatch> patches;  // every patch of every transaction, in order
  std::vector<std::size_t> txn_ends;  // per transaction, the index after its last patch
};

// Reads a gzip-compressed editing trace.
std::expected<EditingTrace, std::string> load_editing_trace(const std::string& path);

// Where the shared editing traces live, relative to the source tree.
std::string editing_trace_path(const std::string& source_dir, const std::string& name);

}  // namespace quarn::crdt::encoding
