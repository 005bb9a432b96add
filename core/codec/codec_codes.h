// The codec codes that pass between the encoders and the outputs, and what
// each code says about its frames: no I/O, no state.
#pragma once

// Video: what the encoder reports and an output's parameters carry.
constexpr int codec_id_h264 = 96;
constexpr int codec_id_h265 = 265;
constexpr int codec_id_mjpeg = 1002;

// Audio: the configured encoder codec (aenc_codec); the outputs also carry
// the two laws of G.711.
enum audio_codec_value : int {
  audio_codec_aac = 0,
  audio_codec_aac_mode1 = 1,
  audio_codec_aac_mode3 = 2,
  audio_codec_mp3 = 4,
  audio_codec_mp2 = 6,
  audio_codec_ac3 = 7,
  audio_codec_alaw = 8,
  audio_codec_ulaw = 9,
  audio_codec_opus = 10,
};

// Samples per channel in one frame of the codec (MP3: of its MPEG-1 rates;
// an MPEG-2 rate of 24000 Hz or less has frames of half that).
constexpr int audio_codec_frame_samples(int codec) {
  switch (codec) {
    case audio_codec_aac_mode1:
    case audio_codec_aac_mode3:
      return 2048;
    case audio_codec_mp3:
    case audio_codec_mp2:
      return 1152;
    case audio_codec_ac3:
      return 1536;
    case audio_codec_opus:
      return 960;
    default:
      return 1024;
  }
}
