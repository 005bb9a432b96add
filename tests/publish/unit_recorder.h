// Collects the units a splitter delivers, and feeds a byte stream in pieces.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "outputs/follow_on.h"

using bytes = std::vector<uint8_t>;

struct delivered_unit {
  int index;
  int kind;
  bytes data;
  bool operator==(const delivered_unit& o) const { return index == o.index && kind == o.kind && data == o.data; }
};

struct unit_recorder {
  std::vector<delivered_unit> units;
  auto sink() {
    return [this](int index, const uint8_t* data, size_t len, int kind, follow_on) {
      units.push_back({index, kind, bytes(data, data + len)});
    };
  }
  std::vector<int> kinds() const {
    std::vector<int> k;
    for (const auto& u : units) k.push_back(u.kind);
    return k;
  }
};

inline bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Hands `stream` to write(ptr, len) in pieces of `piece` bytes (0 = whole).
template <typename Write>
void feed_in_pieces(const bytes& stream, size_t piece, Write write) {
  if (piece == 0) piece = stream.size();
  for (size_t at = 0; at < stream.size(); at += piece) write(stream.data() + at, std::min(piece, stream.size() - at));
}
