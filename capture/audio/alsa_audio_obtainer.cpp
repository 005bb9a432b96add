// The ALSA capture thread: open, read whole periods, hand them on, reopen on
// request or after a failure.
#include "capture/audio/alsa_audio_obtainer.h"

#include "capture/frame_router.h"
#include "core/log.h"
#include "core/stats.h"
#include "core/thread_registry.h"

#include <chrono>
#include <cstdlib>

namespace {
constexpr int device_wait_ms = 500;
constexpr auto reopen_pace = std::chrono::milliseconds(1000);
constexpr auto pause_step = std::chrono::milliseconds(100);
}  // namespace

alsa_audio_obtainer& alsa_audio_obtainer::instance() {
  static alsa_audio_obtainer* obtainer = [] {
    auto* o = new alsa_audio_obtainer;
    std::atexit([] { alsa_audio_obtainer::instance().close_at_exit(); });
    return o;
  }();
  return *obtainer;
}

alsa_audio_obtainer::alsa_audio_obtainer() = default;

void alsa_audio_obtainer::start(uint32_t rate) {
  m_rate.store(rate);
  m_generation.fetch_add(1);
  if (m_running.load() || m_thread) {
    m_reopen.store(true);
    m_mute.store(false);
    // Woken after the reopen is asked for, so a parked thread opens once.
    {
      std::lock_guard<std::mutex> lock(m_park_mutex);
      m_parked.store(false);
    }
    m_park_cv.notify_all();
    return;
  }
  m_running.store(true);
  m_mute.store(false);
  m_thread = new std::thread([this] { run(); });
}

void alsa_audio_obtainer::mute() { m_mute.store(true); }

void alsa_audio_obtainer::park() {
  m_mute.store(true);
  if (!m_running.load()) return;
  m_parked.store(true);
}

void alsa_audio_obtainer::stop() {
  {
    // Under the park mutex, so a thread about to park sees the flag.
    std::lock_guard<std::mutex> lock(m_park_mutex);
    m_exiting.store(true);
    m_running.store(false);
  }
  m_park_cv.notify_all();
  if (m_thread && m_thread->joinable()) m_thread->join();
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  close_device();
}

void alsa_audio_obtainer::close_at_exit() {
  m_exiting.store(true);
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  close_device();
}

void alsa_audio_obtainer::run() {
  set_thread_name("alsa_audio_obtainer");
  raise_thread_priority();
  bool failing = false;  // in a run of failed opens
  int failed_opens = 0;
  m_reopen.store(true);
  while (m_running.load()) {
    if (m_exiting.load()) {
      std::this_thread::sleep_for(pause_step);
      continue;
    }
    if (m_parked.load()) {
      {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        close_device();
      }
      std::unique_lock<std::mutex> lock(m_park_mutex);
      m_park_cv.wait(lock, [this] { return !m_parked.load() || m_exiting.load(); });
      continue;
    }
    if (m_reopen.exchange(false)) {
      uint32_t generation = m_generation.load();
      if (!open_device(m_rate.load(), failing)) {
        if (!failing) log_error("m_audio_input.open() failed");
        failing = true;
        ++failed_opens;
        m_reopen.store(true);
        // The device is not read while it is closed; a new start() (perhaps
        // with another rate) is served at once, anything else at this pace.
        for (auto waited = std::chrono::milliseconds(0); waited < reopen_pace && m_running.load();
             waited += pause_step) {
          if (m_generation.load() != generation) break;
          std::this_thread::sleep_for(pause_step);
        }
        continue;
      }
      if (failing) log_info("alsa audio capture open again after %d failed attempts", failed_opens);
      failing = false;
      failed_opens = 0;
      m_open_generation = generation;
    }
    period_result r = read_period();
    if (r == period_result::complete) deliver();
    else if (r != period_result::closed) m_reopen.store(true);
  }
  unregister_thread(false);
}

alsa_audio_obtainer::period_result alsa_audio_obtainer::read_period() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  alsa_audio_input& in = m_audio_input;
  if (!in.pcm || m_exiting) return period_result::closed;
  const size_t frame_bytes = size_t(in.bits_per_frame) / 8;
  const snd_pcm_uframes_t wanted = in.period_frames;
  snd_pcm_uframes_t got = 0;
  while (got < wanted && m_running.load()) {
    snd_pcm_sframes_t n = snd_pcm_readi(in.pcm, m_period + got * frame_bytes, wanted - got);
    if (n == -EAGAIN) {
      snd_pcm_wait(in.pcm, device_wait_ms);
    } else if (n == -EPIPE) {
      if (recover(in.pcm) < 0) return period_result::failed;
    } else if (n < 0) {
      log_error("read error: %s", snd_strerror(int(n)));
      return period_result::failed;
    } else {
      got += snd_pcm_uframes_t(n);
      if (got < wanted) snd_pcm_wait(in.pcm, device_wait_ms);
    }
    // A reopen drops what this period holds so far: it belongs to the old device.
    if (m_reopen.load() || m_parked.load()) return period_result::interrupted;
    if (m_exiting.load()) return period_result::closed;
  }
  if (got != wanted) return period_result::interrupted;
  // When the period's last frame was captured: a thread that was held up
  // reads what waited in the device in a burst, and the clock alone would
  // give those periods nearly one time.
  snd_pcm_sframes_t waiting = 0;
  if (snd_pcm_delay(in.pcm, &waiting) < 0 || waiting < 0) waiting = 0;
  uint32_t rate = m_rate.load();
  m_captured_at = read_hwtimer() - (rate ? uint64_t(waiting) * 90000 / rate : 0);
  return period_result::complete;
}

void alsa_audio_obtainer::deliver() {
  // Held while the router runs, so that the exit handler never closes the
  // process under a period in flight.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_exiting || m_mute.load() || m_reopen.load()) return;
  if (m_open_generation != m_generation.load()) return;  // read for an earlier cycle
  on_pcm_period(0, m_period, m_audio_input.bytes_per_frame, m_captured_at);
}
