// ALSA audio capture: one real-time thread reading 1024-frame periods of
// interleaved S16_LE stereo from "default" and handing each to on_pcm_period.
//
// The thread is created by the first start() and lives as long as the process.
// Between encoding cycles it is muted: it keeps reading and throws away what it
// reads. A cycle with video only parks it instead: the device is closed and
// the thread sleeps. Every start() unmutes it and has it reopen the device at that cycle's
// rate. A device that cannot be opened or configured (or grants a period above
// max_audio_frame_len) is retried once a second; the thread never gives up.
#pragma once
#include <alsa/asoundlib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

constexpr size_t max_audio_frame_len = 16384;

// The device and its parameters; changed only under alsa_audio_obtainer's mutex.
struct alsa_audio_input {
  snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
  unsigned int channels = 2;
  snd_pcm_t* pcm = nullptr;
  int bits_per_channel = 0;
  int bits_per_frame = 0;
  snd_pcm_uframes_t period_frames = 2048;
  size_t bytes_per_frame = 0;  // bytes of one period
};

class alsa_audio_obtainer {
 public:
  // The process-wide instance; built on first use, never destroyed (the
  // thread may outlive every static object), the device closed at exit.
  static alsa_audio_obtainer& instance();

  // Unmutes and captures at rate (Hz): starts the thread the first time,
  // later asks it to reopen the device at that rate.
  void start(uint32_t rate);
  // Mutes: complete periods are read and discarded until the next start().
  void mute();
  // A cycle without audio (video only): the device is closed and the thread
  // sleeps until the next start(); nothing when the thread never started.
  void park();
  // The end of the process: the thread ends and is joined, the device closed.
  // Nothing starts it again.
  void stop();

  bool thread_started() const { return m_running.load(); }

 private:
  alsa_audio_obtainer();
  void run();
  // Under the mutex: opens "default" at m_rate and configures it; false (and
  // closed) on any failure, logged unless quiet.
  bool open_device(uint32_t rate, bool quiet);
  void close_device();
  int set_params(uint32_t rate, bool quiet);
  int recover(snd_pcm_t* pcm);
  enum class period_result { complete, failed, interrupted, closed };
  period_result read_period();
  void deliver();
  void close_at_exit();

  std::atomic<bool> m_running{false};
  std::thread* m_thread = nullptr;
  std::recursive_mutex m_mutex;
  alsa_audio_input m_audio_input;
  std::atomic<uint32_t> m_rate{48000};
  std::atomic<bool> m_reopen{false};
  std::atomic<bool> m_mute{false};
  std::atomic<bool> m_parked{false};
  std::mutex m_park_mutex;
  std::condition_variable m_park_cv;
  // Bumped by every start(); a period is handed on only when the device was
  // opened for the cycle that is running now, so nothing read for an earlier
  // cycle reaches this one.
  std::atomic<uint32_t> m_generation{0};
  uint32_t m_open_generation = 0;  // capture thread only
  uint64_t m_captured_at = 0;      // capture thread only: 90 kHz time the last period ended
  // Set by the exit handler before it takes the mutex; the thread lets go of
  // the mutex as soon as it sees it (it runs at real-time priority and would
  // otherwise take the mutex back before the handler's turn).
  std::atomic<bool> m_exiting{false};
  uint8_t m_period[max_audio_frame_len];
};

// Moves the calling thread to SCHED_FIFO priority 80; logs and goes on at its
// old priority when the system refuses.
void raise_thread_priority();
