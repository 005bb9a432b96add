// Noise suppression, gain control and digital volume per channel (speexdsp),
// applied by an audio encoder's pump before encoding. Each encoder owns its
// own preprocessor: the speexdsp states carry the history of the periods they
// ran over, so two encoders never share one. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct group_config;
struct SpeexPreprocessState_;

// Whether the group's settings ask for any preprocessing.
bool preprocess_wanted(const group_config& g);

class speech_preprocessor {
 public:
  speech_preprocessor() = default;
  ~speech_preprocessor();
  speech_preprocessor(const speech_preprocessor&) = delete;
  speech_preprocessor& operator=(const speech_preprocessor&) = delete;

  // Stores the channel's settings; rebuilds its state when any changed.
  void configure(int channel, int frame_size, int rate, int denoise, int noise_db, int agc, int agc_level,
                 int max_gain);
  // Runs the channel's state in place over one frame of samples.
  void run(int channel, int16_t* samples);
  // Configures both channels from the group's settings and runs them over one
  // period split into its channels (frames samples each).
  void period(const group_config& g, int rate, int16_t* left, int16_t* right, int frames);
  // Whether a state is built for the channel (for tests).
  bool built(int channel) const;

 private:
  struct channel_state {
    SpeexPreprocessState_* state = nullptr;
    int frame_size = 0;
    int rate = 0;
    int denoise = 0;
    int noise_db = 15;
    int agc = 0;
    int agc_level = 80;
    int max_gain = 0;
  };
  void create(channel_state& p);
  channel_state channels_[2];
};
