// The flv muxer's byte stream (seeded with what the real muxer writes) through
// the tag splitter: the header block first, then whole tags only.
#include "fuzz/splitter_check.h"

namespace {
size_t be24(const uint8_t* p) { return (size_t(p[0]) << 16) | (size_t(p[1]) << 8) | p[2]; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_setup();
  std::vector<split_unit> units = split_both_ways<flv_splitter>(data, size);
  bool header_seen = false;
  for (const split_unit& u : units) {
    if (u.kind == unit_header) {
      if (header_seen) fuzz_fault("a second header block without a reset");
      if (u.bytes.size() < 13) fuzz_fault("a header block shorter than the file header");
      header_seen = true;
      continue;
    }
    if (!header_seen) fuzz_fault("a tag before the header block");
    if (u.bytes.size() < 15 || be24(u.bytes.data() + 1) + 15 != u.bytes.size())
      fuzz_fault("a unit that is not one whole tag");
  }
  return 0;
}
