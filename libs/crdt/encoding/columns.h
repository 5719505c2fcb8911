// Column codecs for the change format.
//
// Changes are written column by column (all peers, then all counters, ...),
// which puts similar values next to each other so run-length and delta coding
// shrink them. Three column shapes are used:
//   - plain: one varint per value; a column of N values takes at least N
//     bytes, so its count is bounded by the input size;
//   - RLE: (run length, value) pairs; decoded lazily up to a count that some
//     plain column already bounded, so runs can never inflate the output;
//   - delta RLE: the differences between successive values, run-length coded.
// Each column is written as a length-prefixed section, so a decoder can skip
// it and a bad column cannot bleed into the next.
//
// Encoders and decoders are one-owner-at-a-time values.
#pragma once

#include <cstdint>
#include <vector>

#include "crdt/encoding/byte_io.h"

namespace quarn::crdt::encoding {

// Collects unsigned values and writes them as (run length, value) pairs.
class RleWriter {
 public:
  void push(std::uint64_t v, std::uint64_t times = 1) {
    if (times == 0) return;
    if (run_ > 0 && v == value_) {
      run_ += times;
      return;
    }
    flush();
    value_ = v;
    run_ = times;
  }
  // Writes the column as a length-prefixed section of `out`.
  void finish(ByteWriter& out) {
    flush();
    out.bytes(w_.buffer());
    w_ = ByteWriter();
  }

 private:
  void flush() {
    if (run_ == 0) return;
    w_.uleb(run_);
    w_.uleb(value_);
    run_ = 0;
  }
  ByteWriter w_;
  std::uint64_t value_ = 0;
  std::uint64_t run_ = 0;
};

// Reads (run length, value) pairs, yielding exactly the number of values the
// caller asks for; running out early or a zero-length run is a failure.
class RleReader {
 public:
  RleReader() : r_(std::span<const std::uint8_t>{}) {}
  explicit RleReader(ByteReader section) : r_(std::move(section)) {}
  std::uint64_t next() {
    if (left_ == 0) {
      left_ = r_.uleb();
      value_ = r_.uleb();
      if (r_.ok() && left_ == 0) r_.fail("empty run in a column");
      if (!r_.ok()) return 0;
    }
    --left_;
    return value_;
  }
  // Values still owed by the current run, then the rest of the section must be
  // empty once the caller has taken every value it expects.
  bool finished_cleanly() const { return r_.ok() && left_ == 0 && r_.at_end(); }
  const ByteReader& reader() const { return r_; }

 private:
  ByteReader r_;
  std::uint64_t value_ = 0;
  std::uint64_t left_ = 0;
};

// Signed differences between successive values, run-length coded.
class DeltaRleWriter {
 public:
  void push(std::int64_t v) {
    rle_.push(zigzag64(static_cast<std::int64_t>(static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(last_))));
    last_ = v;
  }
  void finish(ByteWriter& out) { rle_.finish(out); last_ = 0; }

 private:
  RleWriter rle_;
  std::int64_t last_ = 0;
};

class DeltaRleReader {
 public:
  DeltaRleReader() = default;
  explicit DeltaRleReader(ByteReader section) : rle_(std::move(section)) {}
  std::int64_t next() {
    last_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(last_) +
                                      static_cast<std::uint64_t>(unzigzag64(rle_.next())));
    return last_;
  }
  bool finished_cleanly() const { return rle_.finished_cleanly(); }
  const ByteReader& reader() const { return rle_.reader(); }

 private:
  RleReader rle_;
  std::int64_t last_ = 0;
};

// One varint per value.
class PlainWriter {
 public:
  void push(std::uint64_t v) { w_.uleb(v); ++n_; }
  std::size_t size() const { return n_; }
  void finish(ByteWriter& out) { out.bytes(w_.buffer()); w_ = ByteWriter(); n_ = 0; }

 private:
  ByteWriter w_;
  std::size_t n_ = 0;
};

}  // namespace quarn::crdt::encoding
