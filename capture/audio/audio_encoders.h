// The audio encoders of a group as the routers and outputs reach them.
// open_audio_encoders / close_audio_encoders are cycle steps (capture/cycle_steps.h).
#pragma once
#include <cstddef>
#include <cstdint>

struct audio_encoder_pair;

audio_encoder_pair& get_audio_encoders(int group);
// Capture thread: one interleaved 16-bit stereo period onto the queues.
void push_audio_pcm(int group, const uint8_t* data, size_t length, uint64_t pts);
// Main thread, once per stream-0 picture: encodes what is queued.
void pump_audio_encoders(int group);
// The Opus encoder's header: -1 unless the primary codec is Opus, its context
// is open and length (in: room, out: size) is large enough.
int get_opus_extradata(int group, uint8_t* destination, int& length);
// Whether FLV (and RTMP) can carry MP3 at this rate: FLV's sound-rate field
// names 44.1, 22.05 and 11.025 kHz, and MP3 at 48 kHz goes as 44.1. At the
// other rates FLV gets the second encoder's AAC, as beside MP2, AC-3 and Opus.
bool flv_carries_mp3_rate(int rate);
