// The doors of the outputs: the frame routers hand every frame, chunk and packet in here.
#pragma once
#include <cstddef>
#include <cstdint>

// All run on the main thread inside an encoding cycle; data is lent for the
// call; pts in 90 kHz ticks.
void muxer_write_video(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts);
void muxer_write_mjpeg(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts);
void muxer_write_aac(int group, const uint8_t* data, size_t length, uint64_t pts);
void muxer_write_mp3(int group, const uint8_t* data, size_t length, uint64_t pts);
void muxer_write_mp2(int group, const uint8_t* data, size_t length, uint64_t pts);
void muxer_write_ac3(int group, const uint8_t* data, size_t length, uint64_t pts);
void muxer_write_opus(int group, const uint8_t* data, size_t length, uint64_t pts);
void muxer_write_g711(int group, const uint8_t* data, size_t length, uint64_t pts);
// 20 ms blocks of 16-bit mono PCM from the G.711 path (length = rate / 25).
void muxer_write_pcm(int group, const uint8_t* data, size_t length, uint64_t pts, int sample_rate);
void muxer_write_ts(int stream, const uint8_t* data, size_t length);
void muxer_write_rtp_ts(int stream, const uint8_t* packet, size_t length);

// Puts the functions above into the frame routers' outputs place.
void install_output_sinks();
