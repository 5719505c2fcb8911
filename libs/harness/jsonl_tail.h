// TailReader: follows a JSON-lines file that another process appends to and
// hands out the records completed since the previous read.
//
//   jsonl_tail::TailReader reader(path);
//   for (const json::Value& record : reader.read_new()) ...
//
// One owner at a time; read_new does blocking file I/O on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/value.h"

namespace quarn::harness::jsonl_tail {

class TailReader {
 public:
  explicit TailReader(std::filesystem::path path) : path_(std::move(path)) {}

  // The values of lines completed since the last call, in file order. Lines
  // that are not JSON are dropped; an unreadable file gives an empty list and
  // changes nothing.
  std::vector<json::Value> read_new();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t consumed() const { return consumed_; }

 private:
  std::filesystem::path path_;
  std::uint64_t consumed_ = 0;
  std::string pending_;
};

}  // namespace quarn::harness::jsonl_tail
