// libFuzzer entry point for the document decoders. Inputs that carry the
// envelope get their checksum repaired so mutations reach the decoder proper
// instead of stopping at the checksum.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crdt/encoding/checksum.h"
#include "crdt/encoding/header.h"
#include "crdt/fuzz/decode_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::crdt;
  std::span<const std::uint8_t> in(data, size);
  (void)fuzz::exercise_decoder(in);
  if (size >= encoding::kEnvelopeSize && std::memcmp(data, encoding::kMagic, 4) == 0) {
    std::vector<std::uint8_t> fixed(data, data + size);
    fuzz::reseal(fixed);
    (void)fuzz::exercise_decoder(fixed);
  }
  return 0;
}
