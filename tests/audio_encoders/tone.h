// Test tones in, decoded audio out, and the frequency found in it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Interleaved 16-bit stereo periods of a sine tone, continuing from `phase`
// (in samples) so consecutive periods join without a click.
std::vector<uint8_t> tone_period(double frequency, int rate, size_t frames, uint64_t& phase, double amplitude = 12000);

struct decoded_audio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> first_channel;
  std::string error;
};

// Decodes a list of packets with libavcodec's decoder for `codec_name`
// ("aac", "mp3", "mp2", "ac3", "opus"); extradata as the stream carries it.
decoded_audio decode_packets(const char* codec_name, const std::vector<std::vector<uint8_t>>& packets,
                             const std::vector<uint8_t>& extradata = {});

// The frequency of a steady tone from the zero crossings of samples[from, end).
double tone_frequency(const std::vector<float>& samples, int rate, size_t from);
// The share (0..1) of the energy of `seconds` from `from` on that lies at
// `frequency` Hz.
double tone_share(const std::vector<float>& samples, int rate, size_t from, double frequency,
                  double seconds = 1.0);
// tone_share over consecutive 100 ms windows from `from` on: the median, so
// that a player's occasional gap or splice does not decide the pitch check.
double median_tone_share(const std::vector<float>& samples, int rate, size_t from, double frequency);
// Root mean square of samples[from, end).
double rms(const std::vector<float>& samples, size_t from);
