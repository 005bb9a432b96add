/* The emulated audio input's control block: a small file under the root that
 * the tone plugin (loaded by libasound, in encoderd or in arecord) and the
 * emulator's control commands both map. Knobs are written by the emulator and
 * read by the plugin; counters are written by the plugin. Every field is
 * accessed with atomic builtins; the layout is plain C so both sides agree. */
#ifndef ENCODERD_EMU_AUDIO_CONTROL_H
#define ENCODERD_EMU_AUDIO_CONTROL_H

#include <stdint.h>

#define EMU_AUDIO_CONTROL_MAGIC 0x45415544u /* "DUAE" */
#define EMU_AUDIO_CONTROL_VERSION 2u

struct emu_audio_control {
  uint32_t magic;
  uint32_t version;
  /* knobs */
  int32_t open_fail;      /* opens still to refuse */
  uint32_t overrun_seq;   /* bumped once per forced overrun */
  uint32_t stall_seq;     /* bumped once per stall */
  int32_t stall_ms;       /* length of the stall the last bump asked for */
  uint32_t period_frames; /* 0: any period; else the only period size granted */
  uint32_t jitter_ms;     /* each period's reported delay exceeds its waiting frames by 0 to twice this */
  /* counters */
  uint64_t opens;         /* successful opens */
  uint64_t refused_opens; /* opens refused by open_fail */
  uint64_t reads;         /* transfers that delivered frames */
  uint64_t frames;        /* frames delivered */
  uint64_t xruns;         /* overruns reported to the reader */
  uint64_t stalls;        /* stalls served */
  uint32_t rate;          /* rate of the last installed hardware parameters */
  uint32_t period;        /* period of the last installed hardware parameters, frames */
  uint32_t open_now;      /* devices open at the moment */
  uint32_t reserved1;
  uint64_t cpu_ns;        /* thread CPU time spent making the tone for reads */
};

#endif
