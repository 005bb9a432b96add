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

#include "core/rescale_time.h"

struct fmp4_track {
  uint32_t id = 0;
  uint32_t timescale = 0;
  bool video = false;
  uint32_t default_sample_flags = 0;  // from the track's trex
  uint32_t default_sample_duration = 0;
  uint32_t default_sample_size = 0;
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
    size_t at = 0;  // the traf box's offset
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
// and has sequence number 1. Across a new container the view runs on, and
// the sequence numbers go on. The new container is placed by its first
// picture: that comes where the rate puts the picture after the last one
// sent (the closing picture counted as a whole step), or with the last sound
// sent if that starts later (the pictures stopped before a signal loss).
// Its sound keeps its distance to that picture, as the new container shows
// it: by its decode times and its own edit lists, which the client never
// gets, told against those of the init segment the client has. A sound
// sample that would start before the sound sent ends is left out. A new
// container without pictures starts where the last fragment sent ended.
//
// The muxer writes each container's tracks from decode time 0 and tells in
// the edit lists where each starts: the sound, which reaches the muxer
// after the pictures of its instant, often starts before the first picture.
// A container that follows on has the tracks of the last, with their ids
// and clocks.
class fmp4_timeline {
 public:
  // Anchors the timeline at the client's first fragment; init is the
  // segment the client is sent.
  void start(const fmp4_fragment& first, const fmp4_init& init);
  // Anchors the timeline so that first, the first fragment of a new
  // container whose init segment is init, follows on from the last
  // fragment written.
  void carry_on(const fmp4_fragment& first, const fmp4_init& init);
  // Writes the client's decode times and next sequence number into bytes,
  // a copy of the fragment that f was read from, up to the end of its moof
  // at least (length bytes), and leaves the sound that would start before
  // the sound sent ends out of the moof (its media stays in the mdat, which
  // nothing then points to; a traf whose sound all goes stays, without
  // samples, see leave_out_samples). Returns the copy's length, which is
  // shorter by what was left out.
  size_t rewrite(uint8_t* bytes, size_t length, const fmp4_fragment& f, const fmp4_init& init);

 private:
  void anchor(const fmp4_fragment& first, const fmp4_init& init, int64_t at, uint32_t at_scale);
  int64_t moved(uint32_t track_id) const;

  // What is taken off every decode time, as origin / origin_scale seconds;
  // less than zero once a new container's times, which start over, follow
  // on from the last one's.
  int64_t origin_ = 0;
  uint32_t origin_scale_ = 0;
  // Per track id: where the init segment the client has shows the track's
  // media time 0, and what is added to the current container's decode times
  // so that its own edit lists hold (the difference of the two), in the
  // track's units.
  std::map<uint32_t, int64_t> shown_at_;
  std::map<uint32_t, int64_t> moves_;
  // Where what follows the last fragment written belongs: end_ / end_scale_
  // seconds.
  int64_t end_ = 0;
  uint32_t end_scale_ = 0;
  // Per track id, in the client's decode times: where its last sample sent
  // starts, and where what follows it belongs (a closing sample counted as
  // a whole step).
  std::map<uint32_t, int64_t> last_starts_;
  std::map<uint32_t, int64_t> follow_ends_;
  // Per sound track of a container carried on, until its sound reaches it:
  // where the last container's sound ends; the samples before are left out.
  std::map<uint32_t, int64_t> sound_ends_;
  uint32_t next_sequence_ = 1;
  // Per track id, the longest sample of its last traf that had more than
  // one: the step a closing sample stands for.
  std::map<uint32_t, uint64_t> steps_;
};
