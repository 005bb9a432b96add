// G.711 A-law and µ-law companding by table, and the mono 20 ms chunk path
// that feeds RTP/GB28181/private G.711 and the raw PCM consumers.
#pragma once
#include <cstddef>
#include <cstdint>

// Builds both companding tables; called once at start-up (later calls keep them).
void g711_init();
// length in bytes of 16-bit samples; writes length / 2 codes.
void encode_alaw(const int16_t* samples, size_t length, uint8_t* out);
void encode_ulaw(const int16_t* samples, size_t length, uint8_t* out);

// Every cycle: converter from the capture rate to 8000 Hz (rtsp_g711_8k) or
// aenc_samplerate, and an empty ring.
void init_g711_output();
// The left channel of one period (length in bytes) from the primary pump.
void g711_output_push(int group, const int16_t* samples, size_t length, uint64_t pts);

// Where the raw 16-bit mono chunks go (the TRTC publisher); none by default.
using pcm_chunk_sink = void (*)(int group, const uint8_t* data, size_t length, uint64_t pts, int sample_rate);
void set_pcm_chunk_sink(pcm_chunk_sink sink);
