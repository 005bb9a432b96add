// Audio/video delay lines: audio_cache (ms) shifts audio against video. A
// positive value holds PCM periods back, a negative one holds pictures back;
// each line lets out at most one item per item that enters. Both lines live
// for the whole process and keep what they hold across encoding cycles.
#pragma once
#include "core/buffer.h"

#include <cstddef>
#include <cstdint>

// Audio periods are held back by at most this many milliseconds.
constexpr int max_audio_delay_ms = 10000;
// A video line lets its oldest picture go early once it holds more than this.
constexpr size_t max_delayed_pictures = 300;

// The PCM line (ALSA capture thread). False: the period was taken in and
// nothing goes out now. True: data holds length bytes to send (the oldest
// audio held, or the period itself when audio_cache is not positive).
bool delay_audio(int group, uint8_t* data, size_t length);

// The picture line of a stream (main thread). True: out holds the picture to
// deliver now, its timestamp shifted by |audio_cache| ms; false: nothing now.
bool delay_video(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
                 varn::shared_buffer& out);

// Installs both lines into the frame routers' hooks (once).
void install_delay_lines();

// Lets go of everything both lines hold (process exit, tests).
void empty_delay_lines();

// What a line holds now (tests and diagnostics): bytes of PCM, pictures.
size_t delayed_audio_bytes(int group);
size_t delayed_pictures(int stream);
