// The few fields of a fragmented MP4 stream that its readers need: which
// tracks the initialisation segment declares and where their edit lists show
// them, whether a fragment starts with a key picture, where its sequence
// number and decode times lie, and a client's own timeline (decode times from
// its first fragment on, sequence numbers from 1) written into its copy of
// each fragment.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A time of value / from seconds in units of 1 / to (0 without a from).
int64_t rescale_time(int64_t value, int64_t to, int64_t from);

struct fmp4_track {
  uint32_t id = 0;
  uint32_t timescale = 0;
  bool video = false;
  uint32_t default_sample_flags = 0;  // from the track's trex
  uint32_t default_sample_duration = 0;
  // Where the track's media time 0 is shown (its edit list: the empty edits
  // in front of the first that shows media), in the track's units.
  int64_t shown_at = 0;
};

// ftyp + moov. ok is false when the bytes hold no moov with tracks.
struct fmp4_init {
  bool ok = false;
  std::vector<fmp4_track> tracks;
  std::vector<size_t> edit_boxes;  // offsets of the traks' edts boxes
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
    uint64_t duration = 0;  // of all its samples, in the track's units
    uint64_t last_duration = 0;     // of its last sample
    uint64_t longest_duration = 0;  // of its longest sample
    uint32_t samples = 0;
    // Where a sample that follows the traf's belongs, counted from its decode
    // time: after all its samples, the last one taken as long as step if
    // that is longer. A container's closing sample is written shorter than
    // the step to the next picture, and what follows it in the next
    // container must still be a whole step on.
    uint64_t follow_on(uint64_t step) const {
      return duration + (step > last_duration ? step - last_duration : 0);
    }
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
// Every moof in the bytes, in order.
std::vector<fmp4_fragment> read_fmp4_fragments(const uint8_t* data, size_t len, const fmp4_init& init);

// Writes time as the traf's decode time into bytes, a copy of the fragment
// that t was read from; nothing when the traf has no tfdt.
void write_decode_time(uint8_t* bytes, const fmp4_fragment::traf& t, uint64_t time);

// One client's view of the stream: its first fragment starts at decode time
// 0 (the track that starts earliest; the others keep their distance to it)
// and has sequence number 1. Across a new container the view runs on: the
// first fragment of the new one starts where the last fragment sent ended
// (its closing sample counted as a whole step), and the sequence numbers go
// on.
class fmp4_timeline {
 public:
  // Anchors the timeline at the client's first fragment.
  void start(const fmp4_fragment& first, const fmp4_init& init);
  // Anchors the timeline so that first, the first fragment of a new
  // container, follows on from the last fragment written.
  void carry_on(const fmp4_fragment& first, const fmp4_init& init);
  // Writes the client's decode times and next sequence number into bytes,
  // a copy of the fragment that f was read from.
  void rewrite(uint8_t* bytes, const fmp4_fragment& f, const fmp4_init& init);

 private:
  void anchor(const fmp4_fragment& first, const fmp4_init& init, int64_t at, uint32_t at_scale);

  // What is taken off every decode time, as origin / origin_scale seconds;
  // less than zero once a new container's times, which start over, follow
  // on from the last one's.
  int64_t origin_ = 0;
  uint32_t origin_scale_ = 0;
  // Where what follows the last fragment written belongs: end_ / end_scale_
  // seconds.
  int64_t end_ = 0;
  uint32_t end_scale_ = 0;
  uint32_t next_sequence_ = 1;
  // Per track id, the longest sample of its last traf that had more than
  // one: the step a closing sample stands for.
  std::map<uint32_t, uint64_t> steps_;
};
