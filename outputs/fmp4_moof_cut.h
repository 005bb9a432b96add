// Leaving the first samples of a track out of a client's copy of a moof:
// the sound of a new container that would overlap the sound already sent.
// Only the moof changes; the media stays in the mdat behind it, where
// nothing then points.
#pragma once
#include "outputs/fmp4_fragment.h"

#include <cstddef>
#include <cstdint>

// Where the samples of one traf lie in its trun, for a traf whose single
// trun has a data offset counted from the moof (how the fmp4 output writes
// them): the only form the cut edits.
struct fmp4_sample_table {
  bool ok = false;
  size_t trun = 0;  // the trun box's offset
  uint32_t flags = 0;
  uint32_t count = 0;
  size_t entries = 0;  // offset of the first entry
  size_t entry = 0;    // bytes per entry
  uint32_t default_duration = 0;
  uint32_t default_size = 0;
  uint32_t default_flags = 0;
  uint32_t duration(const uint8_t* data, uint32_t i) const;
  uint32_t size(const uint8_t* data, uint32_t i) const;
};
// The table of the traf at traf_at of bytes[0, length); ok is false when
// it is not one the cut edits.
fmp4_sample_table read_sample_table(const uint8_t* bytes, size_t length, size_t traf_at, const fmp4_init& init);

// Leaves the first n samples of the traf at traf_at out of the moof of
// bytes[0, length), the first top-level one: their entries go from the
// trun, its sample count and data offset step over them, the trun, traf
// and moof sizes and every data offset of the moof count the bytes that
// went. With every sample left out the traf stays, its trun empty and its
// data offset where its media begins, so that the moof keeps a traf of
// every track it had (some readers refuse a moof without one). Returns
// false, and leaves the bytes as they were, when the moof is not one
// written so (a 64-bit size, a traf whose data is not counted from the
// moof, more than one trun in a traf) or n is more than the traf has;
// length is then the copy's new length.
bool leave_out_samples(uint8_t* bytes, size_t& length, size_t traf_at, uint32_t n, const fmp4_init& init);
