// The process-wide encoder pair and the cycle steps that open and close it.
#include <mutex>

#include "capture/audio/audio_encoder.h"
#include "capture/audio/audio_rates.h"
#include "capture/audio_path.h"
#include "capture/cycle_steps.h"
#include "core/config/config.h"

namespace {

// Runs on every open, but call_once fills the hooks a single time, because the routers read them
// without a lock.
void install_audio_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    audio_path_steps& s = audio_path();
    s.push_audio_pcm = push_audio_pcm;
    s.pump_audio_encoders = pump_audio_encoders;
  });
}

}  // namespace

// The group number is ignored: one pair, built on first use, serves every caller.
audio_encoder_pair& get_audio_encoders(int) {
  static audio_encoder_pair pair;
  return pair;
}

void open_audio_encoders() {
  install_audio_hooks();
  const group_config& g = group_cfg();
  audio_encoder_pair& pair = get_audio_encoders(0);
  int input_rate = audio_capture_rate(g);
  int codec = int(g.aenc_codec);
  pair.primary.open(0, input_rate, int(g.aenc_samplerate), int(g.aenc_bitrate), codec);
  // MP3 joins this list only at a rate FLV cannot carry: at 32000 Hz a second AAC encoder is
  // wanted, at 44100 Hz it is not.
  bool to_aac = codec == audio_codec_mp2 || codec == audio_codec_ac3 || codec == audio_codec_opus ||
                (codec == audio_codec_mp3 && !flv_carries_mp3_rate(int(g.aenc_samplerate)));
  pair.feed_secondary = box_cfg().flv_needed != 0 && to_aac;
  // An encoder that is never fed holds its codec memory for nothing.
  if (pair.feed_secondary) pair.secondary.open(0, input_rate, int(g.aenc_samplerate), int(g.aenc_bitrate),
                                               audio_codec_aac_mode1);
  // Announced last, and from the primary alone, so the group never counts as open while its main
  // codec is still being set up.
  set_audio_encoders_open(0, pair.primary.ready());
}

// The open flag drops before the codecs are released, so audio_encoders_open already answers false
// while they go.
void close_audio_encoders() {
  set_audio_encoders_open(0, false);
  audio_encoder_pair& pair = get_audio_encoders(0);
  pair.primary.close();
  pair.secondary.close();
}

// Each encoder keeps its own queue, so the same period is pushed to both; feed_secondary is atomic
// because this runs on the capture thread while the open step sets it.
void push_audio_pcm(int group, const uint8_t* data, size_t length, uint64_t pts) {
  audio_encoder_pair& pair = get_audio_encoders(group);
  pair.primary.push(data, length, pts);
  if (pair.feed_secondary) pair.secondary.push(data, length, pts);
}

// Only the primary pumps with true, otherwise the G.711 path would get each period twice.
void pump_audio_encoders(int group) {
  audio_encoder_pair& pair = get_audio_encoders(group);
  pair.primary.pump(true);
  if (pair.feed_secondary) pair.secondary.pump(false);
}

bool flv_carries_mp3_rate(int rate) { return rate == 48000 || rate == 44100 || rate == 22050 || rate == 11025; }

int get_opus_extradata(int group, uint8_t* destination, int& length) {
  return get_audio_encoders(group).primary.opus_extradata(destination, length);
}
