// Overrun recovery and the capture thread's real-time priority.
#include "capture/audio/alsa_audio_obtainer.h"
#include "core/log.h"
#include "core/stats.h"

#include <cstring>
#include <pthread.h>
#include <sched.h>

// Decides by the state the device reports. Returns 0 when the stream was prepared again and can be
// read, negative otherwise; every call counts as an overrun, whatever the outcome.
int alsa_audio_obtainer::recover(snd_pcm_t* pcm) {
  audio_xrun_count.fetch_add(1);
  snd_pcm_status_t* status;
  snd_pcm_status_alloca(&status);
  int err = snd_pcm_status(pcm, status);
  if (err < 0) {
    log_error("status error: %s", snd_strerror(err));
    return err;
  }
  snd_pcm_state_t state = snd_pcm_status_get_state(status);
  if (state == SND_PCM_STATE_XRUN) {
    log_error("error! SND_PCM_STATE_XRUN");
    // Preparing only makes the stream ready; with the start threshold set in set_params the next
    // read sets it running again.
    if ((err = snd_pcm_prepare(pcm)) < 0) {
      log_error("xrun: prepare error: %s", snd_strerror(err));
      return err;
    }
    return 0;
  }
  if (state == SND_PCM_STATE_DRAINING) {
    log_info("capture stream format change? attempting recover...");
    if ((err = snd_pcm_prepare(pcm)) < 0) {
      log_error("xrun(DRAINING): prepare error: %s", snd_strerror(err));
      return err;
    }
    return 0;
  }
  return -1;
}

void raise_thread_priority() {
  int policy = 0;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  log_debug("sched_priority: %d, policy: %d", param.sched_priority, policy);
  param.sched_priority = 80;
  // The pthread call returns the error number and does not set errno, hence strerror(err) below.
  int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (err != 0) {
    log_error("pthread_setschedparam failed: %s", std::strerror(err));
    return;
  }
  // Read back so that the log shows what the system applied, not what was asked for.
  pthread_getschedparam(pthread_self(), &policy, &param);
  log_debug("sched_priority: %d, policy: %d", param.sched_priority, policy);
}
