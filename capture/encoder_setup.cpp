// test_encode command lines and the start sequence of an encoding cycle.
#include "capture/encoder_setup.h"

#include "capture/cycle_steps.h"
#include "capture/no_signal.h"
#include "capture/resource_config.h"
#include "core/codec/nal_scan.h"
#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/log.h"
#include "core/stats.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/iav.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// Brings the encoder up for one cycle by building test_encode command lines from the configuration
// and running them in a fixed order. encoder_start_sequence writes the resource file, has
// config_input stop the old streams and load the input set-up, configures nine streams, and then
// starts or stops each one. Capture interrupt counts taken before and after the stream set-up
// decide whether that last step happens. The stream commands are built from one copy of the group
// configuration, taken under its lock.
const char* const test_encode_path = "/usr/local/bin/test_encode";

// The outcome of the command is not looked at, so a failing command does not stop the sequence.
void run_logged(const std::string& command) {
  log_info("%s", command.c_str());
  platform::run_command(command);
}

}  // namespace

void start_encoding() { encoder_start_sequence(); }

uint64_t stream_bitrate(uint32_t input_fps, uint32_t stream_fps, uint32_t kbps, uint32_t pc_tv) {
  // 64 bits: 60 fps x 71583 kbit/s x 1000 already passes 2^32.
  uint64_t b = stream_fps ? uint64_t(input_fps) * kbps * 1000 / stream_fps : 0;
  // The low bit is cleared first so that it depends on pc_tv alone. For 60 fps in, 30 fps out and
  // 4000 kbit/s the rate is 8000000, and pc_tv 0 makes it 8000001. A stream rate of 0 with pc_tv 0
  // gives 1.
  b &= ~uint64_t(1);
  if (pc_tv == 0) b += 1;
  return b;
}

// Gives all six limits the same range: 5 and 32 append " --qp-limit-i 5~32" and the same for p, b,
// c, d and q.
void append_qp_limits(std::string& command, uint32_t lo, uint32_t hi) {
  static const char* const names[] = {"i", "p", "b", "c", "d", "q"};
  for (const char* n : names)
    command += std::string(" --qp-limit-") + n + " " + std::to_string(lo) + "~" + std::to_string(hi);
}

// The lower limits are fixed per name and only the upper one comes from the stream: with
// venc_max_qp 40, i gets 14~40 and q gets 15~40.
void append_vbr_qp_limits(std::string& command, const stream_config& stream) {
  static const struct {
    const char* name;
    uint32_t lo;
  } limits[] = {{"i", 14}, {"p", 17}, {"b", 21}, {"c", 21}, {"d", 21}, {"q", 15}};
  for (const auto& l : limits)
    command += std::string(" --qp-limit-") + l.name + " " + std::to_string(l.lo) + "~" +
               std::to_string(stream.venc_max_qp);
}

std::string stream_command(int i, const group_config& group, const stream_config& s, bool no_signal) {
  const box_config& box = box_cfg();
  std::string c = std::string(test_encode_path) + " -S " + std::to_string(i);
  // Capital H is the fallback for any codec value that is neither H.264 nor MJPEG.
  char letter = s.venc_codec == uint32_t(codec_id_h264) ? 'h' : s.venc_codec == uint32_t(codec_id_mjpeg) ? 'm' : 'H';
  c += std::string(" -") + letter + " " + std::to_string(s.venc_width) + "x" + std::to_string(s.venc_height);
  // Streams 0 to 4 map to 0 to 4, and streams 5 to 8 start again at 0 to 3.
  c += " -b " + std::to_string(i > 4 ? i - 5 : i);
  uint32_t v = group.vi_cap_framerate, sf = s.venc_framerate;
  // Without a signal the input counts as 30 fps and the stream may not exceed it: a 60 fps stream
  // becomes 30/30, a 25 fps one 25/30. The bit rate below uses these adjusted values too.
  if (no_signal) {
    v = 30;
    sf = std::min<uint32_t>(s.venc_framerate, 30);
  }
  c += " --frame-factor " + std::to_string(sf) + "/" + std::to_string(v);
  c += " --slice-num " + std::to_string(box.slice_split_number);
  uint64_t b = stream_bitrate(v, sf, s.venc_bitrate, box.pc_tv);
  // MJPEG is tested first, so it takes this form with or without a signal and whatever
  // venc_rc_mode says.
  if (letter == 'm') {
    c += " --quality 90 --bc cbr --bitrate " + std::to_string(b);
  } else if (no_signal) {
    c += " --bc cbr --bitrate " + std::to_string(b) + " --cbr-stable-br-adjust 1";
    append_qp_limits(c, 5, 32);
  } else if (s.venc_rc_mode == 1) {
    // The lower bound is a third of the upper one, capped at 10000000: 9000000 gives 3000000 and
    // 40000000 gives 10000000. At 30000002 the division also yields 10000000, so there is no jump
    // at the switch.
    uint64_t low = b > 30000002 ? 10000000 : b / 3;
    c += " --bc vbr --vbr-bitrate " + std::to_string(low) + "~" + std::to_string(b);
    append_vbr_qp_limits(c, s);
  } else {
    c += " --bc cbr --bitrate " + std::to_string(b) + " --cbr-stable-br-adjust " + std::to_string(s.venc_cbr_stable);
    // A nonzero mux rate replaces the configured QP limits of the box with the fixed range 5 to
    // 50.
    if (s.venc_ts_muxrate) append_qp_limits(c, 5, 50);
    else append_qp_limits(c, box.min_qp, box.max_qp);
  }
  if (s.venc_codec == uint32_t(codec_id_h264)) c += " --profile " + std::to_string(s.venc_profile);
  if (box.deblocking_enable) {
    c += " --deblocking-enable 1 --deblocking-alpha " + std::to_string(box.deblocking_alpha) +
         " --deblocking-beta " + std::to_string(box.deblocking_beta);
  } else {
    c += " --deblocking-enable 0";
  }
  switch (group.vi_flip_mirror) {
    case 1: c += " --hflip 1 --vflip 0"; break;
    case 2: c += " --hflip 0 --vflip 1"; break;
    case 3: c += " --hflip 1 --vflip 1"; break;
    default: c += " --hflip 0 --vflip 0"; break;
  }
  c += group.vi_rotate ? " --rotate 1" : " --rotate 0";
  c += group.vi_monochrome ? " --chrome 1" : " --chrome 0";
  if (box.sar_present) c += " --sar " + std::to_string(box.sar_width) + "/" + std::to_string(box.sar_height);
  else c += " --sar 1/1";
  c += " -M 1 -N " + std::to_string(no_signal ? 6 : s.venc_gop);
  return c;
}

void config_stream(int i, const group_config& group, const stream_config& stream) {
  run_logged(stream_command(i, group, stream, is_no_signal()));
}

void switch_stream(int i, const group_config&, const stream_config& stream) {
  // An enabled stream that is idle is sent -s just like a disabled one, so each stream gets an
  // explicit command either way.
  bool on = stream.venc_enable != 0 && stream.idle == 0;
  run_logged(std::string(test_encode_path) + " -S " + std::to_string(i) + (on ? " -e" : " -s"));
}

namespace {

void stop_every_stream(int iav) {
  time_t t0 = std::time(nullptr);
  // The mask has its nine low bits set, one for each of the streams 0 to 8.
  if (platform::iav_request_value(iav, platform::IAV_IOC_STOP_ENCODE, 0x1ff) < 0) std::perror("IAV_IOC_STOP_ENCODE");
  log_info("stop_encode_stream %lds", long(std::time(nullptr) - t0));
}

}  // namespace

void stop_encoding() {
  int iav = platform::iav_open("/dev/iav");
  if (iav >= 0) {
    stop_every_stream(iav);
    platform::iav_close(iav);
  }
  // The feed is stopped even when the device could not be opened.
  stop_no_signal_feed();
}

// Streams and the no-signal feed are stopped before test_encode loads a new resource file. Both
// device handles stay open while the command runs, and a failed open is printed but does not keep
// the command from running.
void config_input() {
  time_t begin = std::time(nullptr);
  int iav = platform::iav_open("/dev/iav");
  if (iav < 0) std::perror("/dev/iav");
  int ucode = platform::iav_open("/dev/ucode");
  if (ucode < 0) std::perror("/dev/ucode");
  if (iav >= 0) stop_every_stream(iav);
  stop_no_signal_feed();
  if (is_no_signal())
    run_logged(std::string(test_encode_path) +
               " --vsync-loss-dummy-frame-enable 1 --vsync-detect-disable 0 --enc-mode 5 --enc-raw-yuv 1 "
               "--resource-cfg ./config0.lua");
  else
    run_logged(std::string(test_encode_path) +
               " --vsync-loss-dummy-frame-enable 1 --vsync-detect-disable 0 --enc-mode 5 --enc-raw-yuv 0 "
               "--resource-cfg ./config1.lua");
  log_info("config_input %lds", long(std::time(nullptr) - begin));
  if (iav >= 0) platform::iav_close(iav);
  if (ucode >= 0) platform::iav_close(ucode);
}

void encoder_start_sequence() {
  bool no_signal = is_no_signal();
  write_resource_config();
  config_input();
  uint32_t begin = 0, end = 0;
  // Counted after config_input, so the difference covers only the stream set-up and the 200 ms
  // pause.
  vcap_irq_count(begin);
  // One copy for the whole set-up: a setter validating meanwhile never gives
  // a stream a width and a height of two different validations.
  group_config group;
  {
    config_lock lock(config_mutex());
    group = group_cfg();
  }
  for (int i = 0; i < 9; ++i) config_stream(i, group, group.streams[i]);
  platform::sleep_ms(200);
  // The substitute picture feed starts before any stream is switched on.
  if (no_signal) start_no_signal_feed(1920, 1080);
  // Starting from begin makes the two compare equal, as if no interrupt came, should the call
  // leave end untouched.
  end = begin;
  vcap_irq_count(end);
  log_info("begin:%u, end:%u", begin, end);
  // A signal without new capture interrupts gets one more second. If the count still has not
  // moved, the function returns before any switch_stream call, so this sequence starts no stream.
  if (!no_signal && begin == end) {
    platform::sleep_ms(1000);
    vcap_irq_count(end);
    log_info("begin:%u, end:%u", begin, end);
    if (begin == end) return;
  }
  for (int i = 0; i < 9; ++i) switch_stream(i, group, group.streams[i]);
}
