// The few fields of a fragmented MP4 stream that a client joining it late
// needs: which tracks the initialisation segment declares, whether a fragment
// starts with a key picture, and a client's own timeline (decode times from
// its first fragment on, sequence numbers from 1) written into its copy of
// each fragment.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct fmp4_track {
  uint32_t id = 0;
  uint32_t timescale = 0;
  bool video = false;
  uint32_t default_sample_flags = 0;  // from the track's trex
};

// ftyp + moov. ok is false when the bytes hold no moov with tracks.
struct fmp4_init {
  bool ok = false;
  std::vector<fmp4_track> tracks;
  const fmp4_track* track(uint32_t id) const;
};
fmp4_init read_fmp4_init(const uint8_t* data, size_t len);

// moof + mdat, as offsets into the fragment's bytes. ok is false when the
// bytes hold no moof that can be walked.
struct fmp4_fragment {
  struct traf {
    uint32_t track_id = 0;
    size_t decode_time_at = 0;  // 0: the traf has no tfdt
    bool decode_time_64 = false;
    uint64_t decode_time = 0;
    bool first_sample_sync = true;
  };
  bool ok = false;
  size_t sequence_at = 0;  // 0: no mfhd
  std::vector<traf> trafs;
  // True when a client may start here: the first sample of every video track
  // is a sync sample (a key picture). Always true without video, and when
  // the init segment is unknown.
  bool starts_with_key(const fmp4_init& init) const;
};
fmp4_fragment read_fmp4_fragment(const uint8_t* data, size_t len, const fmp4_init& init);

// One client's view of the stream: its first fragment starts at decode time
// 0 (the track that starts earliest; the others keep their distance to it)
// and has sequence number 1.
class fmp4_timeline {
 public:
  // Anchors the timeline at the client's first fragment.
  void start(const fmp4_fragment& first, const fmp4_init& init);
  // Writes the client's decode times and next sequence number into bytes,
  // a copy of the fragment that f was read from.
  void rewrite(uint8_t* bytes, const fmp4_fragment& f, const fmp4_init& init);

 private:
  // The decode time that becomes 0, as origin / origin_scale seconds.
  uint64_t origin_ = 0;
  uint32_t origin_scale_ = 0;
  uint32_t next_sequence_ = 1;
};
