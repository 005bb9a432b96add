// The rule that says whether an output's next container follows on from its last.
#include "outputs/follow_on.h"

#include "outputs/muxer_params.h"
#include "outputs/muxer_slot_codec.h"
#include "outputs/output_types.h"

namespace {

// The parameter-set units of an H.264 (SPS, PPS) or H.265 (VPS, SPS, PPS)
// opening block; MJPEG has none.
std::vector<uint8_t> parameter_sets(int codec, const std::vector<uint8_t>& block) {
  std::vector<uint8_t> sets;
  if (codec != codec_id_h264 && codec != codec_id_h265) return sets;
  // Sets are gathered type by type, so the result is grouped by type whatever order the block
  // holds them in.
  const std::vector<int> types = codec == codec_id_h265 ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
  for (int type : types) {
    // Moving offset past the unit just found lets the next search pick up a further unit of the
    // same type, so a block with two PPS yields both.
    for (int offset = 0, size = 0;
         find_nal_unit(codec, block.data(), block.size(), type, offset, size) >= 0; offset += size)
      sets.insert(sets.end(), block.begin() + offset, block.begin() + offset + size);
  }
  return sets;
}

}  // namespace

container_tracks tracks_of(const muxer_params& p) {
  container_tracks t;
  const output_type_info& row = output_info(p.type);
  // Two such containers both give the default description, so follow_on_of finds them the same
  // even when codec or picture size changed.
  if (row.ts_stream) return t;  // MPEG-TS describes its streams itself
  if (row.has_video && !p.audio_only) {
    t.video = true;
    t.video_codec = p.video_codec;
    t.width = p.width;
    t.height = p.height;
    t.frame_rate = p.frame_rate;
    // Only the parameter-set units are kept, so a change elsewhere in the extradata does not
    // count.
    t.parameter_sets = parameter_sets(p.video_codec, p.video_extradata);
  }
  if (row.has_audio && p.audio_enabled) {
    t.audio = true;
    t.audio_codec = p.audio_codec;
    t.sample_rate = p.sample_rate;
    t.channels = p.channels;
    t.audio_config = p.audio_extradata;
  }
  return t;
}

follow_on follow_on_of(const container_tracks& last, const container_tracks& next) {
  // Past this check both sides have the same tracks, so testing last alone is enough below.
  if (last.video != next.video || last.audio != next.audio) return follow_on::starts_over;
  // A frame rate going from 25 to 30 starts over even with equal parameter sets.
  if (last.video && (last.video_codec != next.video_codec || last.width != next.width ||
                     last.height != next.height || last.frame_rate != next.frame_rate))
    return follow_on::starts_over;
  if (last.audio && (last.audio_codec != next.audio_codec || last.sample_rate != next.sample_rate ||
                     last.channels != next.channels || last.audio_config != next.audio_config))
    return follow_on::starts_over;
  // Without H.264 or H.265 video both lists are empty, which gives same.
  return last.parameter_sets == next.parameter_sets ? follow_on::same : follow_on::new_parameter_sets;
}
