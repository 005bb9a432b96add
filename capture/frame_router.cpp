// Video, PCM and encoded-audio routers.
#include "capture/frame_router.h"

#include "capture/audio_path.h"
#include "capture/capture_control.h"
#include "capture/cycle_steps.h"
#include "capture/frame_sink.h"
#include "capture/no_signal.h"
#include "core/codec/nal_scan.h"
#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/log.h"
#include "core/startup_gate.h"
#include "core/stats.h"

#include <cstring>

// Passes pictures and encoded audio on to the sinks installed in three places, and raw PCM to the
// audio path. on_video_frame filters and counts a picture, may exchange it for a delayed one and
// lets send_video hand it out; the encoded-audio entry points all go through route_audio. The
// steps held in audio_path are optional hooks, each tested before it is called. The sizes of
// stream 4's JPEG pictures are also watched, and too many repeats in a row ask for a new cycle
// through restart_streams.
audio_path_steps& audio_path() {
  static audio_path_steps steps;
  return steps;
}

namespace {

// MJPEG freeze state of the input preview; main thread only, kept across
// cycles on purpose (a count may run on into the next cycle).
struct freeze_check {
  // Repeats in a row of the size in previous; the first picture of a size counts as 0.
  int count = 0;
  size_t previous = 0;
};
freeze_check frozen_check, still_check;

// A small picture of the same size again and again means the input picture
// stopped; a restart makes the encoder pick the input up again.
void check_frozen_picture(size_t length) {
  // A larger picture shows real content and breaks the run. For smaller ones, 250 repeats of one
  // size are only counted and the 251st asks for a restart.
  if (length > 4499) {
    frozen_check.count = 0;
  } else if (length == frozen_check.previous) {
    if (frozen_check.count + 1 > 250) {
      // Cleared before the restart, so the next run has to build up from zero again.
      frozen_check = freeze_check{};
      log_info("jpg_size_check");
      restart_streams();
      return;
    }
    ++frozen_check.count;
  } else {
    frozen_check.count = 0;
  }
  frozen_check.previous = length;
}

void check_still_picture(size_t length, int limit_seconds) {
  // A limit of 1 or less turns this check off.
  if (limit_seconds <= 1) return;
  if (length == still_check.previous) {
    // Each second of the limit counts as 25 pictures: with a limit of 10, the 251st repeat
    // restarts. Unlike the check above, pictures of any size count.
    if (still_check.count + 1 > 25 * limit_seconds) {
      still_check = freeze_check{};
      log_info("jpg_size_check_still");
      restart_streams();
      return;
    }
    ++still_check.count;
  } else {
    still_check.count = 0;
    still_check.previous = length;
  }
}

// The order here is the order in which sinks are served.
constexpr frame_sink_place places[] = {frame_sink_place::inspection, frame_sink_place::outputs,
                                       frame_sink_place::web};

void send_video(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
                const varn::shared_buffer* block) {
  if (codec == codec_id_mjpeg) {
    for (frame_sink_place place : places) {
      auto sink = current_frame_sink(place);
      if (sink->jpeg) sink->jpeg(stream, codec, data, length, kind, pts, block);
    }
    // The sinks have already been served, so the picture that triggers a restart is still
    // delivered.
    if (stream == 4 && !has_sdi_receiver()) {
      check_frozen_picture(length);
      check_still_picture(length, config_number(box_cfg().pic_still_restart_stream));
    }
  } else {
    for (frame_sink_place place : places) {
      auto sink = current_frame_sink(place);
      if (sink->video) sink->video(stream, codec, data, length, kind, pts);
    }
  }
}

}  // namespace

// Needed for a fresh start because both counts outlive a cycle. There is no lock, so it belongs on
// the main thread like the checks themselves.
void reset_mjpeg_freeze_checks() {
  frozen_check = freeze_check{};
  still_check = freeze_check{};
}

void on_video_frame(int stream, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts,
                    const varn::shared_buffer* block) {
  // Pictures refused here or by the switches below return before the statistics, the audio pump
  // and the sinks.
  if (!startup_gate_pass_video(stream)) return;
  const box_config& box = box_cfg();
  if (config_number(box.debug_off_stream) || (is_no_signal() && config_number(box.no_sig_type) == 0)) return;
  push_speed_add(uint32_t(length), pts, stream, push_speed_stream);
  stats_video_frame(stream, pts);
  const audio_path_steps& s = audio_path();
  // Pictures of stream 0 set the pace for the audio encoders of group 0, which are pumped before
  // the picture is sent.
  if (stream == 0 && s.pump_audio_encoders) s.pump_audio_encoders(0);
  // The sign of audio_cache picks the side to delay: negative holds video back here, positive
  // holds audio back in on_pcm_period, and 0 delays neither.
  if (config_number(box.audio_cache) < 0 && s.delay_video) {
    varn::shared_buffer held;
    // When nothing is due yet, no picture is sent. Otherwise the codec, kind and pts come from the
    // held picture, and the block is null because the lent one belongs to the picture that just
    // arrived.
    if (s.delay_video(stream, codec, data, length, kind, pts, held))
      send_video(stream, held.codec, held.data(), held.size(), held.kind, held.pts, nullptr);
  } else {
    send_video(stream, codec, data, length, kind, pts, block);
  }
  // This runs for each accepted picture, even when the delay step sent nothing.
  for (frame_sink_place place : places) {
    auto sink = current_frame_sink(place);
    if (sink->picture_handed_on) sink->picture_handed_on();
  }
}

void on_pcm_period(int group, uint8_t* data, size_t length, uint64_t captured_at) {
  const box_config& box = box_cfg();
  if (box.video_only || box.debug_off_stream) return;
  if (!startup_gate_pass_audio(box.audio_only != 0)) return;
  // A capture time of 0 means none was given, and the current timer value stands in; 14000 is
  // taken off in both cases.
  uint64_t pts = (captured_at ? captured_at : read_hwtimer()) - 14000;
  uint32_t lr = group_cfg().audio_left_right;
  // The samples are changed in the caller's buffer. With left 5 and right 9, mode 1 gives 9 and 9,
  // mode 2 gives 5 and 5; a tail shorter than 4 bytes stays as it is.
  if (lr == 1 || lr == 2) {
    // Interleaved S16 stereo, left first: copy one side over the other.
    for (size_t off = 0; off + 4 <= length; off += 4) {
      if (lr == 1) std::memcpy(data + off, data + off + 2, 2);
      else std::memcpy(data + off + 2, data + off, 2);
    }
  }
  const audio_path_steps& s = audio_path();
  // A false result from the delay step means there is nothing to push for this period.
  if (box.audio_cache > 0 && s.delay_audio && !s.delay_audio(group, data, length)) return;
  if (s.push_audio_pcm) s.push_audio_pcm(group, data, length, pts);
}

namespace {
void route_audio(int kind, int rate, int group, const uint8_t* data, size_t length, uint64_t pts) {
  for (frame_sink_place place : places) {
    // The outputs take G.711 only while the group's rtsp_g711 switch is on.
    if (place == frame_sink_place::outputs && kind == private_kind_g711 && !group_cfg().rtsp_g711) continue;
    auto sink = current_frame_sink(place);
    // A place without an audio handler is skipped.
    if (sink->audio) sink->audio(group, kind, data, length, pts, rate);
  }
}
}  // namespace

void on_mp3_frame(int group, const uint8_t* data, size_t length, uint64_t pts) {
  route_audio(private_kind_mp3, 0, group, data, length, pts);
}
void on_mp2_frame(int group, const uint8_t* data, size_t length, uint64_t pts) {
  route_audio(private_kind_mp2, 0, group, data, length, pts);
}
void on_ac3_frame(int group, const uint8_t* data, size_t length, uint64_t pts) {
  route_audio(private_kind_ac3, 0, group, data, length, pts);
}
void on_opus_frame(int group, const uint8_t* data, size_t length, uint64_t pts) {
  route_audio(private_kind_opus, 0, group, data, length, pts);
}
void on_aac_frame(int group, const uint8_t* data, size_t length, uint64_t pts) {
  route_audio(private_kind_aac, 0, group, data, length, pts);
}
// G.711 is the one format that passes its sample rate on; the others hand the sinks a rate of 0.
void on_g711_frame(int group, const uint8_t* data, size_t length, uint64_t pts, int sample_rate) {
  route_audio(private_kind_g711, sample_rate, group, data, length, pts);
}
