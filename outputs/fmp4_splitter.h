// Cuts the byte stream of a stream's fmp4 output into the initialisation
// segment (ftyp + moov) and then one fragment (moof + mdat) at a time.
#pragma once
#include "outputs/flv_splitter.h"

// One per stream. write() runs on the fmp4 muxer's write path under the slot's
// mutex; reset() on the main thread between cycles or after a failed write.
class fmp4_splitter {
 public:
  explicit fmp4_splitter(unit_sink sink);

  // As flv_splitter::begin.
  void begin(follow_on verdict) { verdict_ = verdict; }
  void write(int index, const uint8_t* data, size_t len);
  void reset();
  // Bytes of memory held between writes: an unfinished fragment and the
  // initialisation segment.
  size_t held_bytes() const { return gather_.held_bytes() + init_segment_.capacity(); }

 private:
  // The whole boxes at the front of data; returns the bytes they cover.
  size_t take_boxes(int index, const uint8_t* data, size_t len);

  unit_gather gather_;
  bool init_taken_ = false;
  std::vector<uint8_t> init_segment_;
  follow_on verdict_ = follow_on::starts_over;
  unit_sink sink_;
};

// The write callback of fmp4 outputs (always 0), and the start of one of
// their containers; an index of 9 or more is ignored.
int avio_write_fmp4(int index, const uint8_t* data, int length);
void begin_fmp4_container(int index, follow_on verdict);
void reset_fmp4_splitters();
// An index of 9 or more resets splitter 0.
void reset_fmp4_splitter(int index);
