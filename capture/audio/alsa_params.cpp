// Opening and configuring the capture device.
#include "capture/audio/alsa_audio_obtainer.h"
#include "core/log.h"

namespace {
// Refusals repeat at every retry while a device stays unusable; the first
// attempt of a run of failures says why, the retries stay quiet.
#define PARAM_ERROR(quiet, ...)      \
  do {                               \
    if (!(quiet)) log_error(__VA_ARGS__); \
  } while (0)
}  // namespace

// The lock is held throughout, and close_device takes it again, which the recursive mutex allows.
// Closing first means a reopen never leaks the previous handle. On every false return the device
// is closed and m_audio_input.pcm is null.
bool alsa_audio_obtainer::open_device(uint32_t rate, bool quiet) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  close_device();
  // Checked under the mutex and after the close, so once the exit flag is seen here the device
  // stays closed.
  if (m_exiting) return false;
  // Asked for afresh at each open, because set_params overwrites period_frames with what the
  // device granted last time.
  m_audio_input.period_frames = 1024;
  m_audio_input.format = SND_PCM_FORMAT_S16_LE;
  m_audio_input.channels = 2;
  snd_pcm_t* pcm = nullptr;
  // Non-blocking, so that every wait for the device is bounded and reopen
  // requests are seen while the input delivers nothing.
  int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) {
    PARAM_ERROR(quiet, "alsa audio open error: %s", snd_strerror(err));
    return false;
  }
  // Stored before configuring: set_params works on this member, and close_device can release the
  // handle only through it.
  m_audio_input.pcm = pcm;
  if (set_params(rate, quiet) < 0) {
    close_device();
    return false;
  }
  // One granted period has to fit m_period. 1024 stereo S16 frames take 4096 bytes; the limit of
  // 16384 bytes is reached at 4096 frames.
  if (m_audio_input.bytes_per_frame > max_audio_frame_len || m_audio_input.bytes_per_frame == 0) {
    PARAM_ERROR(quiet, "m_bytes_per_frame > MAX_AUDIO_FRAME_LEN");
    close_device();
    return false;
  }
  return true;
}

void alsa_audio_obtainer::close_device() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_audio_input.pcm) snd_pcm_close(m_audio_input.pcm);
  m_audio_input.pcm = nullptr;
}

// Returns a negative value at the first refusal and leaves the handle open; open_device closes it.
int alsa_audio_obtainer::set_params(uint32_t rate, bool quiet) {
  alsa_audio_input& in = m_audio_input;
  snd_pcm_t* pcm = in.pcm;
  snd_pcm_hw_params_t* hw;
  snd_pcm_sw_params_t* sw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_sw_params_alloca(&sw);

  // Starts from everything the device supports; each call below narrows that set, so a later
  // choice is limited by the earlier ones.
  if (snd_pcm_hw_params_any(pcm, hw) < 0) {
    PARAM_ERROR(quiet, "Broken configuration for this PCM: no configurations available");
    return -1;
  }
  if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
    PARAM_ERROR(quiet, "Access type not available");
    return -1;
  }
  if (!quiet)
    log_info("alsa format = %s, channels = %d, rate = %d", snd_pcm_format_name(in.format), int(in.channels),
             int(rate));
  if (snd_pcm_hw_params_set_format(pcm, hw, in.format) < 0) {
    PARAM_ERROR(quiet, "Sample format non available");
    return -1;
  }
  if (snd_pcm_hw_params_set_channels(pcm, hw, in.channels) < 0) {
    PARAM_ERROR(quiet, "Channels count non available");
    return -1;
  }
  // Direction 0 demands exactly this rate. A device without it is refused rather than captured at
  // a neighbouring rate, which would make the timing wrong.
  if (snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) < 0) {
    PARAM_ERROR(quiet, "Rate non available");
    return -1;
  }
  unsigned int buffer_time = 0;
  snd_pcm_hw_params_get_buffer_time_max(hw, &buffer_time, nullptr);
  log_debug("buffer_time_max = %u", buffer_time);
  // The period is fixed before the buffer, so that the request for the longest possible buffer
  // cannot push the period away from 1024 frames.
  snd_pcm_uframes_t asked_period = in.period_frames;
  snd_pcm_uframes_t period = asked_period;
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, nullptr);
  if (snd_pcm_hw_params(pcm, hw) < 0) {
    PARAM_ERROR(quiet, "Unable to install hw params:");
    return -1;
  }
  snd_pcm_uframes_t buffer_size = 0;
  snd_pcm_hw_params_get_buffer_time(hw, &buffer_time, nullptr);
  // The "near" calls may settle on other values, so the granted ones are read back and used for
  // all sizes below.
  snd_pcm_hw_params_get_period_size(hw, &in.period_frames, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer_size);
  if (in.period_frames == buffer_size) {
    PARAM_ERROR(quiet, "Can't use period equal to buffer size (%lu == %lu)", (unsigned long)in.period_frames,
                (unsigned long)buffer_size);
    return -1;
  }
  log_debug("period_time = %u, buffer_time = %u", unsigned(asked_period), buffer_time);

  snd_pcm_sw_params_current(pcm, sw);
  // Wakes a waiting reader only when a whole period is there. With a start threshold of 1 the
  // first read starts the capture, with no explicit start call.
  snd_pcm_sw_params_set_avail_min(pcm, sw, in.period_frames);
  snd_pcm_sw_params_set_start_threshold(pcm, sw, 1);
  // The threshold lies beyond the buffer size, so the stream is not stopped at the moment the
  // buffer fills.
  snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer_size * 10);
  if (snd_pcm_sw_params(pcm, sw) < 0) {
    PARAM_ERROR(quiet, "unable to install sw params:");
    return -1;
  }
  in.bits_per_channel = snd_pcm_format_physical_width(in.format);
  in.bits_per_frame = in.bits_per_channel * int(in.channels);
  // With 16 bits and 2 channels a frame has 32 bits, so 1024 frames give 32 * 1024 / 8 = 4096
  // bytes.
  in.bytes_per_frame = size_t(in.bits_per_frame) * in.period_frames / 8;
  log_debug("bits_per_channel = %d, bits_per_frame = %d", in.bits_per_channel, in.bits_per_frame);
  log_debug("samples_per_frame = %d, bytes_per_frame = %d, buffer_size = %d", int(in.period_frames),
            int(in.bytes_per_frame), int(buffer_size * 10));
  return 0;
}
