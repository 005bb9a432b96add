// run_stream_capture: audio capture around the blocking capture loop.
#include "capture/bitstream_capture.h"
#include "capture/capture_control.h"
#include "capture/cycle_steps.h"
#include "capture/frame_dump.h"
#include "capture/no_signal.h"
#include "core/config/config.h"
#include "platform/clock.h"

void run_stream_capture() {
  const group_config& g = group_cfg();
  select_audio_input(is_no_signal() ? 0 : (g.aenc_input == 0 ? 1 : 0));
  // With video only every period would be thrown away: nothing is captured.
  if (box_cfg().video_only) park_audio_capture();
  else start_audio_capture(g.aenc_input ? 48000 : int(g.ai_samplerate));
  platform::sleep_ms(100);
  frame_dump_begin_cycle();
  bool ran = capture_encoded_streams(capture_running);
  stop_audio_capture();
  capture_running.store(false, std::memory_order_release);
  frame_dump_end_cycle();
  // Without a device or bitstream buffer the next cycle would fail the same
  // way at once; wait before it instead of spinning.
  if (!ran) platform::sleep_ms(1000);
}
