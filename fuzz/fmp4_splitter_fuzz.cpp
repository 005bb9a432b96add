// The fmp4 muxer's byte stream (seeded with what the real muxer writes)
// through the fragment splitter: the init segment first, then whole
// moof + mdat fragments only.
#include "outputs/fmp4_splitter.h"
#include "fuzz/splitter_check.h"

#include <cstring>

namespace {
size_t be32(const uint8_t* p) {
  return (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_setup();
  std::vector<split_unit> units = split_both_ways<fmp4_splitter>(data, size);
  bool init_seen = false;
  for (const split_unit& u : units) {
    if (u.kind == unit_header) {
      if (init_seen) fuzz_fault("a second init segment without a reset");
      init_seen = true;
      continue;
    }
    if (!init_seen) fuzz_fault("a fragment before the init segment");
    if (u.kind != unit_key) fuzz_fault("an fmp4 unit of a kind other than fragment");
    const uint8_t* p = u.bytes.data();
    if (u.bytes.size() < 16 || std::memcmp(p + 4, "moof", 4) != 0) fuzz_fault("a fragment not starting with moof");
    size_t moof = be32(p);
    if (moof + 8 > u.bytes.size() || std::memcmp(p + moof + 4, "mdat", 4) != 0 ||
        moof + be32(p + moof) != u.bytes.size())
      fuzz_fault("a fragment that is not one moof and its mdat");
  }
  return 0;
}
