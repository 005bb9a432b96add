// Runs a splitter over a muxer's byte stream written whole and written in
// pieces: the units must not depend on how the writes cut the stream.
#pragma once
#include "fuzz/fuzz_host.h"
#include "fuzz/null_service.h"
#include "outputs/flv_splitter.h"

#include <cstdint>
#include <vector>

struct split_unit {
  int kind;
  std::vector<uint8_t> bytes;
  bool operator==(const split_unit& o) const { return kind == o.kind && bytes == o.bytes; }
};

template <typename Splitter>
std::vector<split_unit> split(const uint8_t* data, size_t size, bool in_pieces) {
  std::vector<split_unit> units;
  Splitter splitter([&](int index, const uint8_t* p, size_t n, int kind, follow_on) {
    if (index != 3) fuzz_fault("a unit came out under another stream index");
    units.push_back({kind, std::vector<uint8_t>(p, p + n)});
  });
  if (in_pieces)
    deliver_in_pieces(data, size, [&](const uint8_t* p, size_t n) { splitter.write(3, p, n); });
  else
    splitter.write(3, data, size);
  return units;
}

template <typename Splitter>
std::vector<split_unit> split_both_ways(const uint8_t* data, size_t size) {
  std::vector<split_unit> whole = split<Splitter>(data, size, false);
  if (split<Splitter>(data, size, true) != whole) fuzz_fault("the units depend on how the writes were cut");
  return whole;
}
