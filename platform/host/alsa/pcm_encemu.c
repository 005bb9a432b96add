/* The emulated board's audio input as an ALSA external I/O plugin: capture
 * only, interleaved S16_LE stereo at any rate from 8000 to 96000 Hz, a sine
 * tone of its own frequency on each channel, produced at real-time pace.
 *
 * The position of the capture is computed from CLOCK_MONOTONIC since start;
 * a timerfd ticking once per period, just after the period is complete, is
 * the poll descriptor, so blocking reads, non-blocking reads and snd_pcm_wait
 * all work and a waiting reader wakes once per period, as from a sound card. A reader that falls a
 * whole buffer behind gets an overrun (-EPIPE), as from a sound card.
 *
 * Configuration (asound.conf):
 *   pcm.!default { type encemu  control "/abs/run/emu_audio.ctl"
 *                  left_hz 500  right_hz 1500 }
 *   pcm_type.encemu { lib "/abs/libasound_module_pcm_encemu.so" }
 * The control file (optional) carries knobs and counters shared with the
 * emulator: forced overruns, stalls, refused opens, a forced period size, and
 * capture jitter: the delay the device reports for a period (how long ago its
 * frames were captured) is longer than the frames waiting by an amount drawn
 * anew for every period, as from a board whose capture reaches the buffer
 * after an uneven latency. */
#include "emu_audio_control.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define TONE_AMPLITUDE 12000.0
#define MAX_BUFFER_BYTES 131072u

struct tone_pcm {
  snd_pcm_ioplug_t io;
  int timer_fd;
  struct emu_audio_control* ctl; /* NULL without a control file */
  unsigned int hz[2];
  double phase[2];

  int running;
  int xrun;
  int64_t start_ns;
  int64_t stalled_ns;     /* stall time already over since start */
  int64_t stall_begin_ns; /* current stall window, 0 when none */
  int64_t stall_end_ns;
  uint32_t seen_overrun_seq;
  uint32_t seen_stall_seq;
  uint64_t consumed; /* frames handed to the reader since start */
};

static int64_t clock_ns(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int64_t now_ns(void) { return clock_ns(CLOCK_MONOTONIC); }

/* ---- control block --------------------------------------------------------- */

static struct emu_audio_control* map_control(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0 ||
      (st.st_size < (off_t)sizeof(struct emu_audio_control) &&
       ftruncate(fd, (off_t)sizeof(struct emu_audio_control)) != 0)) {
    close(fd);
    return NULL;
  }
  void* p = mmap(NULL, sizeof(struct emu_audio_control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return NULL;
  struct emu_audio_control* c = (struct emu_audio_control*)p;
  uint32_t zero = 0;
  if (__atomic_compare_exchange_n(&c->magic, &zero, EMU_AUDIO_CONTROL_MAGIC, 0, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST))
    __atomic_store_n(&c->version, EMU_AUDIO_CONTROL_VERSION, __ATOMIC_SEQ_CST);
  return c;
}

#define CTL_LOAD(t, field) ((t)->ctl ? __atomic_load_n(&(t)->ctl->field, __ATOMIC_SEQ_CST) : 0)
#define CTL_ADD(t, field, n) \
  do { \
    if ((t)->ctl) __atomic_add_fetch(&(t)->ctl->field, (n), __ATOMIC_SEQ_CST); \
  } while (0)

/* Takes one refused open from the knob; 1 when this open is to fail. */
static int take_refused_open(struct emu_audio_control* c) {
  if (!c) return 0;
  int32_t left = __atomic_load_n(&c->open_fail, __ATOMIC_SEQ_CST);
  while (left > 0) {
    if (__atomic_compare_exchange_n(&c->open_fail, &left, left - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      __atomic_add_fetch(&c->refused_opens, 1, __ATOMIC_SEQ_CST);
      return 1;
    }
  }
  return 0;
}

/* ---- the capture clock ------------------------------------------------------- */

static void look_at_knobs(struct tone_pcm* t, int64_t now) {
  if (!t->ctl) return;
  uint32_t seq = __atomic_load_n(&t->ctl->overrun_seq, __ATOMIC_SEQ_CST);
  if (seq != t->seen_overrun_seq) {
    t->seen_overrun_seq = seq;
    t->xrun = 1;
    CTL_ADD(t, xruns, 1);
  }
  seq = __atomic_load_n(&t->ctl->stall_seq, __ATOMIC_SEQ_CST);
  if (seq != t->seen_stall_seq) {
    t->seen_stall_seq = seq;
    int32_t ms = __atomic_load_n(&t->ctl->stall_ms, __ATOMIC_SEQ_CST);
    if (ms > 0) {
      if (t->stall_begin_ns) t->stalled_ns += now - t->stall_begin_ns;
      t->stall_begin_ns = now;
      t->stall_end_ns = now + (int64_t)ms * 1000000;
      CTL_ADD(t, stalls, 1);
    }
  }
}

/* Frames the input has produced since start; stalls produce nothing. */
static uint64_t produced(struct tone_pcm* t, int64_t now) {
  if (t->stall_begin_ns && now >= t->stall_end_ns) {
    t->stalled_ns += t->stall_end_ns - t->stall_begin_ns;
    t->stall_begin_ns = t->stall_end_ns = 0;
  }
  int64_t run = now - t->start_ns - t->stalled_ns;
  if (t->stall_begin_ns) run -= now - t->stall_begin_ns;
  if (run <= 0) return 0;
  return (uint64_t)((__int128)run * t->io.rate / 1000000000);
}

/* Frames waiting for the reader, or -EPIPE once it has fallen a buffer behind. */
static snd_pcm_sframes_t waiting(struct tone_pcm* t) {
  if (!t->running) return 0;
  int64_t now = now_ns();
  look_at_knobs(t, now);
  if (t->xrun) return -EPIPE;
  uint64_t made = produced(t, now);
  uint64_t ahead = made > t->consumed ? made - t->consumed : 0;
  if (ahead >= t->io.buffer_size) {
    t->xrun = 1;
    CTL_ADD(t, xruns, 1);
    return -EPIPE;
  }
  return (snd_pcm_sframes_t)ahead;
}

/* The interval is the period rounded up to the nanosecond, so a tick never
 * comes before its period is complete; the first tick comes a little after
 * the first period so the clock's rounding never leaves it a frame short. */
static void arm_timer(struct tone_pcm* t, int on) {
  struct itimerspec its;
  memset(&its, 0, sizeof its);
  if (on) {
    uint64_t period_ns = ((uint64_t)t->io.period_size * 1000000000ull + t->io.rate - 1) / t->io.rate;
    if (period_ns < 1000000) period_ns = 1000000;
    uint64_t first_ns = period_ns + 200000;
    its.it_interval.tv_sec = (time_t)(period_ns / 1000000000ull);
    its.it_interval.tv_nsec = (long)(period_ns % 1000000000ull);
    its.it_value.tv_sec = (time_t)(first_ns / 1000000000ull);
    its.it_value.tv_nsec = (long)(first_ns % 1000000000ull);
  }
  timerfd_settime(t->timer_fd, 0, &its, NULL);
}

/* The plugin is the emulated board: the CPU its tone takes on the reader's
 * thread is counted apart from the program's. Its other callbacks cost less
 * than the clock reads that would count them, so they stay with the reader. */
static void count_cpu(struct tone_pcm* t, int64_t since) {
  if (t->ctl) __atomic_add_fetch(&t->ctl->cpu_ns, (uint64_t)(clock_ns(CLOCK_THREAD_CPUTIME_ID) - since), __ATOMIC_SEQ_CST);
}

/* ---- callbacks ------------------------------------------------------------------ */

static int tone_start(snd_pcm_ioplug_t* io) {
  struct tone_pcm* t = (struct tone_pcm*)io->private_data;
  int64_t now = now_ns();
  look_at_knobs(t, now);
  t->start_ns = now;
  t->stalled_ns = 0;
  if (t->stall_begin_ns) {
    if (now < t->stall_end_ns) t->stall_begin_ns = now;
    else t->stall_begin_ns = t->stall_end_ns = 0;
  }
  t->consumed = 0;
  t->xrun = 0;
  t->running = 1;
  arm_timer(t, 1);
  return 0;
}

static int tone_stop(snd_pcm_ioplug_t* io) {
  struct tone_pcm* t = (struct tone_pcm*)io->private_data;
  t->running = 0;
  arm_timer(t, 0);
  return 0;
}

static int tone_prepare(snd_pcm_ioplug_t* io) {
  struct tone_pcm* t = (struct tone_pcm*)io->private_data;
  t->running = 0;
  t->xrun = 0;
  t->consumed = 0;
  arm_timer(t, 0);
  return 0;
}

static snd_pcm_sframes_t tone_pointer(snd_pcm_ioplug_t* io) {
  struct tone_pcm* t = (struct tone_pcm*)io->private_data;
  if (!t->running) return 0;
  snd_pcm_sframes_t ahead = waiting(t);
  if (ahead < 0) return ahead;
  return (snd_pcm_sframes_t)((t->consumed + (uint64_t)ahead) % io->buffer_size);
}

/* The extra delay of the period that starts at frame `at`: 0 to twice the
 * jitter knob, from a hash of the period's number, so a period asked twice
 * answers the same. */
static snd_pcm_uframes_t latency_frames(struct tone_pcm* t, uint64_t at) {
  uint32_t ms = CTL_LOAD(t, jitter_ms);
  if (ms == 0 || t->io.period_size == 0) return 0;
  uint64_t x = at / t->io.period_size + 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x ^= x >> 31;
  uint64_t span = (uint64_t)ms * 2 * t->io.rate / 1000;
  return (snd_pcm_uframes_t)(x % (span + 1));
}

/* Frames captured and not yet read, plus the latency of the period last read. */
static int tone_delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delayp) {
  struct tone_pcm* t = (struct tone_pcm*)io->private_data;
  snd_pcm_sframes_t ahead = waiting(t);
  if (ahead < 0) return (int)ahead;
  uint64_t last = t->consumed > 0 ? t->consumed - 1 : 0;
  *delayp = ahead + (snd_pcm_sframes_t)latency_frames(t, last);
  return 0;
}

static snd_pcm_sframes_t tone_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  struct tone_pcm* t = (struct tone_pcm*)io->private_data;
  int64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
  for (unsigned int ch = 0; ch < 2 && ch < io->channels; ++ch) {
    const snd_pcm_channel_area_t* a = &areas[ch];
    char* base = (char*)a->addr + (a->first / 8);
    unsigned int step = a->step / 8;
    double inc = 2.0 * M_PI * t->hz[ch] / io->rate;
    double phase = t->phase[ch];
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
      int16_t v = (int16_t)lrint(TONE_AMPLITUDE * sin(phase));
      unsigned char* s = (unsigned char*)base + (offset + i) * step;
      s[0] = (unsigned char)(v & 0xff);
      s[1] = (unsigned char)((uint16_t)v >> 8);
      phase += inc;
      if (phase >= 2.0 * M_PI) phase -= 2.0 * M_PI;
    }
    t->phase[ch] = phase;
  }
  t->consumed += size;
  CTL_ADD(t, reads, 1);
  CTL_ADD(t, frames, size);
  count_cpu(t, cpu);
  return (snd_pcm_sframes_t)size;
}

static int tone_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                             unsigned short* revents) {
  struct tone_pcm* t = (struct tone_pcm*)io->private_data;
  uint64_t ticks;
  if (nfds >= 1 && (pfd[0].revents & POLLIN)) {
    ssize_t n = read(t->timer_fd, &ticks, sizeof ticks);
    (void)n;
  }
  *revents = 0;
  if (!t->running) return 0;
  snd_pcm_sframes_t ahead = waiting(t);
  /* An overrun wakes the reader, whose next read reports it. */
  if (ahead < 0 || (snd_pcm_uframes_t)ahead >= io->period_size) *revents = POLLIN;
  return 0;
}

static int tone_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
  (void)params;
  struct tone_pcm* t = (struct tone_pcm*)io->private_data;
  if (t->ctl) {
    __atomic_store_n(&t->ctl->rate, io->rate, __ATOMIC_SEQ_CST);
    __atomic_store_n(&t->ctl->period, (uint32_t)io->period_size, __ATOMIC_SEQ_CST);
  }
  return 0;
}

static int tone_close(snd_pcm_ioplug_t* io) {
  struct tone_pcm* t = (struct tone_pcm*)io->private_data;
  if (t->timer_fd >= 0) close(t->timer_fd);
  if (t->ctl) {
    __atomic_sub_fetch(&t->ctl->open_now, 1, __ATOMIC_SEQ_CST);
    munmap(t->ctl, sizeof(struct emu_audio_control));
  }
  free(t);
  return 0;
}

static const snd_pcm_ioplug_callback_t tone_callbacks = {
    .start = tone_start,
    .stop = tone_stop,
    .pointer = tone_pointer,
    .transfer = tone_transfer,
    .close = tone_close,
    .hw_params = tone_hw_params,
    .prepare = tone_prepare,
    .poll_revents = tone_poll_revents,
    .delay = tone_delay,
};

static int set_constraints(struct tone_pcm* t) {
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
  snd_pcm_ioplug_t* io = &t->io;
  unsigned int period_min = 128, period_max = 65536, buffer_max = MAX_BUFFER_BYTES;
  uint32_t forced = CTL_LOAD(t, period_frames);
  if (forced > 0 && forced <= 1048576) {
    period_min = period_max = forced * 4;
    if (buffer_max < 4 * period_max) buffer_max = 4 * period_max;
  }
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 96000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, period_min, period_max)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 2 * period_min, buffer_max)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0)
    return err;
  return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(encemu) {
  (void)root;
  snd_config_iterator_t i, next;
  const char* control_path = NULL;
  long hz[2] = {500, 1500};
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "control") == 0) {
      if (snd_config_get_string(n, &control_path) < 0) return -EINVAL;
      continue;
    }
    if (strcmp(id, "left_hz") == 0 || strcmp(id, "right_hz") == 0) {
      long v;
      if (snd_config_get_integer(n, &v) < 0 || v <= 0 || v > 48000) return -EINVAL;
      hz[id[0] == 'r'] = v;
      continue;
    }
    SNDERR("encemu: unknown field %s", id);
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;

  struct tone_pcm* t = calloc(1, sizeof *t);
  if (!t) return -ENOMEM;
  t->timer_fd = -1;
  t->hz[0] = (unsigned int)hz[0];
  t->hz[1] = (unsigned int)hz[1];
  if (control_path) t->ctl = map_control(control_path);
  if (take_refused_open(t->ctl)) {
    if (t->ctl) munmap(t->ctl, sizeof(struct emu_audio_control));
    free(t);
    return -EIO;
  }
  if (t->ctl) {
    t->seen_overrun_seq = __atomic_load_n(&t->ctl->overrun_seq, __ATOMIC_SEQ_CST);
    t->seen_stall_seq = __atomic_load_n(&t->ctl->stall_seq, __ATOMIC_SEQ_CST);
  }
  t->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (t->timer_fd < 0) {
    int err = -errno;
    if (t->ctl) munmap(t->ctl, sizeof(struct emu_audio_control));
    free(t);
    return err;
  }
  t->io.version = SND_PCM_IOPLUG_VERSION;
  t->io.name = "encoderd emulated audio input";
  t->io.callback = &tone_callbacks;
  t->io.private_data = t;
  t->io.poll_fd = t->timer_fd;
  t->io.poll_events = POLLIN;
  t->io.mmap_rw = 0;
  int err = snd_pcm_ioplug_create(&t->io, name, stream, mode);
  if (err < 0) {
    close(t->timer_fd);
    if (t->ctl) munmap(t->ctl, sizeof(struct emu_audio_control));
    free(t);
    return err;
  }
  if (t->ctl) __atomic_add_fetch(&t->ctl->open_now, 1, __ATOMIC_SEQ_CST); /* tone_close takes it back */
  err = set_constraints(t);
  if (err < 0) {
    snd_pcm_ioplug_delete(&t->io); /* calls tone_close */
    return err;
  }
  CTL_ADD(t, opens, 1);
  *pcmp = t->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(encemu);
