// One input through every reader of untrusted bytes: the blob header, the
// full decoder, the version vector decoder, and import into an empty and into
// a non-empty document. Shared by the libFuzzer target and the seeded fuzz
// test that CI runs. A crash, hang, leak or sanitizer report is a finding;
// errors are expected and ignored.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "crdt/document.h"
#include "crdt/encoding/blob_meta.h"
#include "crdt/encoding/byte_io.h"
#include "crdt/encoding/change_codec.h"
#include "crdt/encoding/checksum.h"
#include "crdt/encoding/header.h"

namespace quarn::crdt::fuzz {

// How far an input got; the seeded test checks that mutations reach deep.
enum class Reached { kNothing, kHeader, kDecoded, kImported };

// The decoder's memory budget for fuzz inputs: small enough that an input
// expanding to the most it may leaves the fuzzer's memory limit far away.
// Inputs that decode within it are imported with the documents' own budget,
// which they cannot exceed.
inline constexpr std::uint64_t kFuzzDecodeBudget = std::uint64_t{64} << 20;

// Repairs the envelope's checksum of a blob of either format version, so a
// mutation reaches the decoder proper.
inline void reseal(std::vector<std::uint8_t>& b) {
  if (b.size() < encoding::kEnvelopeSize || std::memcmp(b.data(), encoding::kMagic, 4) != 0) return;
  auto body = std::span<const std::uint8_t>(b).subspan(encoding::kEnvelopeSize);
  if (b[4] == encoding::kStateFormatVersion) {
    encoding::ByteReader r(body);
    (void)r.bytes();
    if (r.ok()) body = body.first(r.offset());
  }
  const auto crc = encoding::crc32c(body);
  for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

inline Reached exercise_decoder(std::span<const std::uint8_t> bytes) {
  (void)VersionVector::decode(bytes);
  const bool header = encoding::read_blob_meta(bytes).has_value();
  auto blob = encoding::decode_blob(bytes, kFuzzDecodeBudget);
  if (!blob) return header ? Reached::kHeader : Reached::kNothing;

  auto fresh = Document::create(0xF00D);
  auto status = fresh->import(bytes, "fuzz");
  if (status) {
    // Whatever was accepted must read, take edits and travel again, in both
    // snapshot kinds; a state snapshot's history is read on the way.
    (void)fresh->get_deep_value();
    (void)fresh->get_text("t").insert(0, "z");
    (void)fresh->get_list("messages").push(2);
    fresh->commit();
    for (auto kind : {SnapshotKind::State, SnapshotKind::History}) {
      auto snap = fresh->export_snapshot(kind);
      if (snap) {
        auto again = Document::create(0xBEEF);
        (void)again->import(*snap);
        (void)again->get_deep_value();
      }
    }
    (void)fresh->export_updates(VersionVector());
  }

  // Into a document with history of its own, and with an open transaction.
  auto busy = Document::create(0xCAFE);
  (void)busy->get_text("t").insert(0, "ab");
  (void)busy->get_list("messages").push(1);
  busy->commit();
  (void)busy->get_map("meta").insert("k", "v");
  (void)busy->import(bytes);
  (void)busy->get_deep_value();
  return status ? Reached::kImported : Reached::kDecoded;
}

}  // namespace quarn::crdt::fuzz
