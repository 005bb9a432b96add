// Whether the next container of an output follows on from the last one: the
// one rule the servers read when an output's new container begins, so that a
// viewer kept across it is never given media its decoder was not set up for.
//
// Each encoding cycle (and each reopen after a failed write or a pause for
// want of viewers) opens an output's container afresh. A player set up from
// the last container's header (FLV sequence headers, an fMP4 init segment, an
// RTSP description) can go on with the next one only when every track is
// what it was set up for: the codec, its configuration (the AAC
// AudioSpecificConfig, the Opus head), the rate (frames or samples a
// second), the channels and the picture size. The video parameter sets are
// compared too; where only they differ, the key pictures, which carry their
// parameter sets in every output, give a decoder the new ones.
#pragma once
#include <cstdint>
#include <vector>

struct muxer_params;

enum class follow_on : int {
  same,                // every track as before: a player goes on with the next container
  new_parameter_sets,  // as before but the video parameter sets, which reach the decoder with each key picture
  starts_over,         // another track setup (or no container before): its players must start over
};

// What a player sets its decoders up for from one container of an output.
struct container_tracks {
  bool video = false;
  int video_codec = 0;
  int width = 0;
  int height = 0;
  int frame_rate = 0;
  std::vector<uint8_t> parameter_sets;  // the parameter-set units of the opening block, in order
  bool audio = false;
  int audio_codec = 0;
  int sample_rate = 0;
  int channels = 0;
  std::vector<uint8_t> audio_config;  // AudioSpecificConfig, Opus head
};

// The tracks a container opened with these parameters (extradata filled) holds.
container_tracks tracks_of(const muxer_params& p);

// The slot judges each container before it opens it (muxer_params::verdict),
// and the verdict travels with the container's header to the servers: in the
// FLV and fMP4 units (outputs/flv_splitter.h) and with the RTP outputs'
// session descriptions (store_sdp, outputs/server_sinks.h).
follow_on follow_on_of(const container_tracks& last, const container_tracks& next);
