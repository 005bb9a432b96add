// Leaving samples out of a client's copy of a moof.
#include "outputs/fmp4_moof_cut.h"

#include "core/big_endian.h"
#include "outputs/fmp4_boxes.h"

#include <cstring>

using namespace fmp4_boxes;

namespace {

// The box at offset at of data[0, length), when it has a 32-bit size: a box
// this code resizes.
bool box_at(const uint8_t* data, size_t length, size_t at, box& b) {
  // The offset is tested first, so that length - at cannot wrap below zero when at lies past the
  // end.
  if (at > length || length - at < 8) return false;
  const size_t size = be32(data + at);
  // A size field of 0 (to the end of the file) or 1 (a 64-bit size follows) is refused here too,
  // as both are less than 8.
  if (size < 8 || size > length - at) return false;
  std::memcpy(b.type, data + at + 4, 4);
  b.start = at;
  b.body = at + 8;
  b.end = at + size;
  return true;
}

// Walks the traf's boxes once and takes the layout from its first trun; further truns are only
// counted, which is enough to refuse the traf at the end.
fmp4_sample_table table_of(const uint8_t* data, const box& traf, const fmp4_init& init) {
  fmp4_sample_table table;
  bool from_moof = false;
  int truns = 0;
  tfhd_fields tfhd;
  for_each_box(data, traf.body, traf.end, [&](const box& b) {
    if (b.is("tfhd") && has(b, 4)) {
      tfhd = read_tfhd(data, b);
      // An explicit base data offset overrides the moof flag, so the two together do not count as
      // moof-relative.
      from_moof = (tfhd.flags & tfhd_default_base_is_moof) && !(tfhd.flags & tfhd_base_data_offset);
      if (tfhd.has_duration) table.default_duration = tfhd.default_duration;
      if (tfhd.has_size) table.default_size = tfhd.default_size;
      if (tfhd.has_flags) table.default_flags = tfhd.default_flags;
    } else if (b.is("trun") && has(b, 4) && truns++ == 0) {
      const trun_layout layout = read_trun(data, b);
      table.trun = b.start;
      table.flags = layout.flags;
      table.count = layout.count;
      table.entries = layout.entries;
      table.entry = layout.entry;
      table.ok = (layout.flags & trun_data_offset) && table.entries <= b.end &&
                 uint64_t(table.count) * table.entry <= b.end - table.entries;
    }
    return true;
  });
  // This waits for the walk to end because the track id comes from the tfhd. The init segment's
  // defaults fill only what the tfhd left unset.
  if (const fmp4_track* t = init.track(tfhd.track_id)) {
    if (!tfhd.has_duration) table.default_duration = t->default_sample_duration;
    if (!tfhd.has_size) table.default_size = t->default_sample_size;
    if (!tfhd.has_flags) table.default_flags = t->default_sample_flags;
  }
  // A traf without a trun fails here as well, not just one with several.
  table.ok = table.ok && from_moof && truns == 1;
  return table;
}

// The moof of bytes[0, length): the first top-level one.
bool find_moof(const uint8_t* bytes, size_t length, box& moof) {
  bool found = false;
  for_each_box(bytes, 0, length, [&](const box& b) {
    if (!b.is("moof")) return true;
    found = box_at(bytes, length, b.start, moof);
    return false;
  });
  return found;
}

}  // namespace

uint32_t fmp4_sample_table::duration(const uint8_t* data, uint32_t i) const {
  return (flags & trun_sample_duration) ? be32(data + trun_field_at(flags, entries, entry, i, trun_sample_duration)) : default_duration;
}

uint32_t fmp4_sample_table::size(const uint8_t* data, uint32_t i) const {
  return (flags & trun_sample_size) ? be32(data + trun_field_at(flags, entries, entry, i, trun_sample_size)) : default_size;
}

fmp4_sample_table read_sample_table(const uint8_t* bytes, size_t length, size_t traf_at, const fmp4_init& init) {
  box traf;
  if (!box_at(bytes, length, traf_at, traf) || !traf.is("traf")) return {};
  return table_of(bytes, traf, init);
}

// Every check comes before the first write, so a refusal leaves the bytes untouched. All reads of
// the old entries come before the memmove that overwrites them.
bool leave_out_samples(uint8_t* bytes, size_t& length, size_t traf_at, uint32_t n, const fmp4_init& init) {
  box moof, traf, trun;
  if (n == 0 || !find_moof(bytes, length, moof) || !box_at(bytes, moof.end, traf_at, traf) || !traf.is("traf"))
    return false;
  // Every traf's data offset changes: each must count from the moof.
  bool editable = true;
  // The walk stops at the first unfit traf, so a later good one cannot set editable back to true.
  for_each_box(bytes, moof.body, moof.end, [&](const box& b) {
    box whole;
    if (b.is("traf")) editable = box_at(bytes, moof.end, b.start, whole) && table_of(bytes, whole, init).ok;
    return editable;
  });
  const fmp4_sample_table table = table_of(bytes, traf, init);
  if (!editable || n > table.count || !box_at(bytes, traf.end, table.trun, trun)) return false;
  uint32_t media = 0;
  for (uint32_t i = 0; i < n; ++i) media += table.size(bytes, i);
  const size_t data_offset_at = trun.body + 8;
  // With every sample gone there is no entry n, and reading its flags would run past the table.
  if (n < table.count) {
    put32(bytes + data_offset_at, be32(bytes + data_offset_at) + media);
    // The first sample's own flags now belong to the one that comes first:
    // its own, or the traf's defaults.
    if (table.flags & trun_first_sample_flags) {
      const size_t own = trun_field_at(table.flags, table.entries, table.entry, n, trun_sample_flags);
      put32(bytes + data_offset_at + 4,
            (table.flags & trun_sample_flags) ? be32(bytes + own) : table.default_flags);
    }
  }
  put32(bytes + trun.body + 4, table.count - n);
  const size_t cut_from = table.entries;
  // Example: n = 2, 8-byte entries, sizes 100 and 120, data offset 500. The offset first becomes
  // 720, the three box sizes and length shrink by 16, and the last loop brings the offset to 704.
  // When the samples have no fields of their own, entry and cut are 0 and only the count and
  // offset change.
  const size_t cut = size_t(n) * table.entry;
  put32(bytes + trun.start, uint32_t(trun.end - trun.start - cut));
  put32(bytes + traf.start, uint32_t(traf.end - traf.start - cut));
  put32(bytes + moof.start, uint32_t(moof.end - moof.start - cut));
  // Moves the rest of the copy, mdat included, down over the cut entries; the ranges may overlap,
  // hence memmove.
  std::memmove(bytes + cut_from, bytes + cut_from + cut, length - cut_from - cut);
  length -= cut;
  // The media behind the moof comes that much sooner.
  for_each_box(bytes, moof.body, moof.end - cut, [&](const box& t) {
    // This walk needs the sizes already shrunk and the bytes already moved. It also reaches the
    // traf that was cut, whose offset has so far only stepped over its own media.
    if (t.is("traf"))
      for_each_box(bytes, t.body, t.end, [&](const box& b) {
        if (b.is("trun") && has(b, 8) && (be32(bytes + b.body) & trun_data_offset))
          put32(bytes + b.body + 8, be32(bytes + b.body + 8) - uint32_t(cut));
        return true;
      });
    return true;
  });
  return true;
}
