// Noise suppression, gain control and digital volume per channel (speexdsp),
// applied by the audio pump before encoding. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct group_config;

// Stores the channel's settings; rebuilds its preprocessor when any changed.
void configure_preprocess(int channel, int frame_size, int rate, int denoise, int noise_db, int agc, int agc_level,
                          int max_gain);
// Runs the channel's preprocessor in place over one frame of samples.
void run_preprocess(int channel, int16_t* samples);
// Whether the group's settings ask for any preprocessing.
bool preprocess_wanted(const group_config& g);
// Configures both channels from the group's settings and runs them over one
// period split into its channels (frames samples each).
void preprocess_period(const group_config& g, int rate, int16_t* left, int16_t* right, int frames);
// Whether a preprocessor is built for the channel (for tests).
bool preprocess_built(int channel);
