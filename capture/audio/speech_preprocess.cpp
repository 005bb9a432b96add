/*
 * Keeps one speexdsp state per channel and runs it in place over each period. The settings are
 * compared on every period, and a state is rebuilt only when one of them differs, since a rebuild
 * loses the history it has gathered. A channel without a state passes its samples through
 * unchanged.
 */
#include "capture/audio/speech_preprocess.h"

#include <speex/speex_preprocess.h>

#include "core/config/config.h"
#include "core/log.h"

speech_preprocessor::~speech_preprocessor() {
  for (channel_state& p : channels_)
    if (p.state) speex_preprocess_state_destroy(p.state);
}

// Does nothing when a state exists, so a caller wanting new settings must destroy and null the old
// one first. If speexdsp returns no state, the pointer stays null and run skips the channel.
void speech_preprocessor::create(channel_state& p) {
  if (p.state) return;
  log_info("preprocess %d %d samples", p.rate, p.frame_size);
  p.state = speex_preprocess_state_init(p.frame_size, p.rate);
  if (!p.state) return;
  spx_int32_t on = p.denoise ? 1 : 0;
  speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_DENOISE, &on);
  // speexdsp takes the suppression as a negative number of decibels, so a noise_db of 15 is passed
  // as -15.
  spx_int32_t suppress = p.denoise ? -p.noise_db : 0;
  speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  if (p.agc) {
    spx_int32_t agc_on = 1;
    speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_AGC, &agc_on);
    // agc_level is a percentage of 16-bit full scale: 80 becomes 26214.4.
    float level = float(p.agc_level) * 32768.0f / 100.0f;
    speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
    float back = 0;
    speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_GET_AGC_LEVEL, &back);
    log_debug("agc_level: %f", double(back));
  } else {
    // With gain control off, the digital volume is made with the same speexdsp feature, max_gain
    // being the most it may amplify. Zero leaves it off.
    spx_int32_t agc_on = p.max_gain != 0 ? 1 : 0;
    speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_AGC, &agc_on);
    spx_int32_t gain = p.max_gain;
    speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &gain);
    spx_int32_t step = 10000;
    speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_AGC_INCREMENT, &step);
    speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_AGC_DECREMENT, &step);
  }
  spx_int32_t off = 0;
  speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  float zero = 0.0f;
  speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_DEREVERB_DECAY, &zero);
  speex_preprocess_ctl(p.state, SPEEX_PREPROCESS_SET_DEREVERB_LEVEL, &zero);
}

void speech_preprocessor::configure(int channel, int frame_size, int rate, int denoise, int noise_db, int agc,
                                    int agc_level, int max_gain) {
  if (channel < 0 || channel > 1 || frame_size <= 0 || rate <= 0) return;
  channel_state& p = channels_[channel];
  // Lets period call this each time at little cost. The check of p.state means a build that failed
  // is tried again on the next call.
  if (p.frame_size == frame_size && p.rate == rate && p.denoise == denoise && p.noise_db == noise_db &&
      p.agc == agc && p.agc_level == agc_level && p.max_gain == max_gain && p.state)
    return;
  p.frame_size = frame_size;
  p.rate = rate;
  p.denoise = denoise;
  p.noise_db = noise_db;
  p.agc = agc;
  p.agc_level = agc_level;
  p.max_gain = max_gain;
  if (p.state) speex_preprocess_state_destroy(p.state);
  p.state = nullptr;
  create(p);
}

// speexdsp processes exactly the frame_size given at creation, so samples must hold that many;
// period ensures this by configuring with the same frames first.
void speech_preprocessor::run(int channel, int16_t* samples) {
  if (channel < 0 || channel > 1) return;
  channel_state& p = channels_[channel];
  if (p.state) speex_preprocess_run(p.state, samples);
}

// Volume alone is enough, as it needs the speexdsp state too.
bool preprocess_wanted(const group_config& g) {
  return g.denoise_enable != 0 || g.agc_enable != 0 || g.digital_vol != 0;
}

// A change in frames or rate rebuilds both channels, so periods of steady length keep the noise
// estimate going.
void speech_preprocessor::period(const group_config& g, int rate, int16_t* left, int16_t* right, int frames) {
  int agc = (g.denoise_enable == 0 && g.agc_enable == 0) ? 0 : g.agc_enable;
  for (int ch = 0; ch < 2; ++ch)
    configure(ch, frames, rate, g.denoise_enable, g.denoise_db, agc, g.agc_level, g.digital_vol);
  run(0, left);
  run(1, right);
}

bool speech_preprocessor::built(int channel) const {
  return channel >= 0 && channel < 2 && channels_[channel].state != nullptr;
}
