// The input monitor: format normalisation, what a message stores and when it
// ends the cycle, and the emulated driver's messages over the host socket.
#include "capture/capture_control.h"
#include "capture/input_monitor.h"
#include "capture/no_signal.h"
#include "core/config/config.h"
#include "platform/command_runner.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/input_events.h"
#include "platform/clock.h"
#include "platform/iav.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

input_message msg(uint32_t w, uint32_t h, uint32_t fps, uint32_t interlaced = 0, uint32_t rate = 48000) {
  input_message m;
  m.width = w;
  m.height = h;
  m.fps = fps;
  m.interlaced = interlaced;
  m.audio_rate = rate;
  return m;
}

TEST(input_normalisation, sizes_scan_and_rates_become_what_the_pipeline_takes) {
  struct row {
    const char* name;
    input_message in;
    bool sdi;
    uint32_t w, h, fps, interlaced;
  } rows[] = {
      {"1080 field reported progressive", msg(1920, 540, 60), false, 1920, 1080, 60, 1},
      {"576 field", msg(720, 288, 50), false, 720, 576, 50, 1},
      {"480 field", msg(720, 240, 60), false, 720, 480, 60, 1},
      {"UHD scaled to 1080", msg(3840, 2160, 30), false, 1920, 1080, 30, 0},
      {"DCI 4K progressive", msg(4096, 2160, 30), false, 4096, 1080, 30, 0},
      {"DCI 4K 1080 interlaced", msg(4096, 1080, 30, 1), false, 3840, 2160, 30, 1},
      {"DCI 4K 2160 interlaced", msg(4096, 2160, 30, 1), false, 3840, 2160, 30, 1},
      {"odd height", msg(1280, 721, 60), false, 1280, 720, 60, 0},
      {"59 fps", msg(1280, 720, 59), false, 1280, 720, 60, 0},
      {"61 fps", msg(1280, 720, 61), false, 1280, 720, 60, 0},
      {"24 fps", msg(1280, 720, 24), false, 1280, 720, 30, 0},
      {"25 fps", msg(1280, 720, 25), false, 1280, 720, 30, 0},
      {"45 fps", msg(1280, 720, 45), false, 1280, 720, 50, 0},
      {"70 fps", msg(1280, 720, 70), false, 1280, 720, 75, 0},
      {"100 fps", msg(1280, 720, 100), false, 1280, 720, 100, 0},
      {"400 fps", msg(1280, 720, 400), false, 1280, 720, 60, 0},
      {"24 fps on SDI", msg(1920, 1080, 24), true, 1920, 1080, 24, 0},
      {"400 fps on SDI", msg(1920, 1080, 400), true, 1920, 1080, 400, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    input_format_value v = normalise_input(r.in, r.sdi);
    EXPECT_EQ(v.width, r.w);
    EXPECT_EQ(v.height, r.h);
    EXPECT_EQ(v.fps, r.fps);
    EXPECT_EQ(v.interlaced, r.interlaced);
  }
}

TEST(input_normalisation, the_driver_layout_is_read_at_its_offsets) {
  emu::input_format f;
  f.width = 1920;
  f.height = 1080;
  f.fps = 50;
  f.interlaced = true;
  f.audio_rate = 44100;
  std::vector<uint8_t> bytes = emu::input_message(f);
  ASSERT_EQ(bytes.size(), input_message_size);
  input_message m;
  ASSERT_TRUE(parse_input_message(bytes.data(), bytes.size(), m));
  EXPECT_EQ(m.kind, 0u);
  EXPECT_EQ(m.width, 1920u);
  EXPECT_EQ(m.height, 540u);  // a field
  EXPECT_EQ(m.fps, 50u);
  EXPECT_EQ(m.interlaced, 1u);
  EXPECT_EQ(m.audio_rate, 44100u);
  EXPECT_FALSE(parse_input_message(bytes.data(), 40, m)) << "too short for the audio rate";
}

class input_messages : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    saved_box_ = box_cfg();
    saved_group_ = group_cfg();
    start_from_1080p60();
  }
  void start_from_1080p60() {
    capture_running = false;
    group_config& g = group_cfg();
    g.signal_present = 0;
    g.vi_cap_width = 1920;
    g.vi_cap_height = 1080;
    g.vi_cap_framerate = 60;
    g.vi_cap_interlaced = 0;
    g.ai_samplerate = 48000;
    g.aenc_input = 0;
    box_cfg().no_sig_pic_always = 0;
  }
  void TearDown() override {
    // Nothing held for the tests that follow: the forced picture ends here.
    box_cfg().no_sig_pic_always = 0;
    take_held_input_format(true);
    capture_running = false;
    box_cfg() = saved_box_;
    group_cfg() = saved_group_;
    host_fixture::TearDown();
  }
  box_config saved_box_;
  group_config saved_group_;
};

TEST_F(input_messages, a_new_format_is_stored_and_ends_the_running_cycle) {
  struct row {
    const char* name;
    input_message m;
    bool capture;
    uint32_t no_sig_always;
    uint32_t aenc_input;
    bool restart;
  } rows[] = {
      {"new size while capturing", msg(1280, 720, 60), true, 0, 0, true},
      {"same format", msg(1920, 1080, 60), true, 0, 0, false},
      {"new size while a cycle is set up", msg(1280, 720, 60), false, 0, 0, true},
      {"new size with the no-signal picture forced", msg(1280, 720, 60), true, 1, 0, false},
      {"audio rate alone", msg(1920, 1080, 60, 0, 44100), true, 0, 0, true},
      {"audio rate alone, input at 48 kHz anyway", msg(1920, 1080, 60, 0, 44100), true, 0, 1, false},
      {"interlaced now", msg(1920, 540, 60, 1), true, 0, 0, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    start_from_1080p60();
    capture_begin_cycle();
    if (r.capture) {
      ASSERT_TRUE(capture_enter_loop());
    }
    box_cfg().no_sig_pic_always = r.no_sig_always;
    group_cfg().aenc_input = r.aenc_input;
    group_config before = group_cfg();
    handle_input_message(r.m);
    const group_config& g = group_cfg();
    EXPECT_EQ(g.signal_present, 1u);
    if (r.restart) {
      EXPECT_FALSE(capture_running.load()) << "the cycle ends";
      if (!r.capture) {
        EXPECT_FALSE(capture_enter_loop()) << "the cycle set up for the old format ends";
      }
      input_format_value v = normalise_input(r.m, false);
      EXPECT_EQ(g.vi_cap_width, v.width);
      EXPECT_EQ(g.vi_cap_height, v.height);
      EXPECT_EQ(g.vi_cap_framerate, v.fps);
      EXPECT_EQ(g.vi_cap_interlaced, v.interlaced);
    } else {
      EXPECT_EQ(capture_running.load(), r.capture);
      EXPECT_EQ(g.vi_cap_width, before.vi_cap_width);
      EXPECT_EQ(g.vi_cap_height, before.vi_cap_height);
      EXPECT_EQ(g.vi_cap_framerate, before.vi_cap_framerate);
      EXPECT_EQ(g.ai_samplerate, before.ai_samplerate);
    }
  }
}

// A report that comes while the no-signal picture is forced waits for the
// live picture: the forced cycle goes on, and the cycle on the input is built
// for the input's last format. The switch from a no-signal cycle ends that
// cycle by itself; a live cycle (the force came and went between two steps
// of the capture loop) is ended for the format.
TEST_F(input_messages, a_format_reported_while_the_no_signal_picture_is_forced_is_taken_when_it_ends) {
  struct row {
    const char* name;
    std::vector<input_message> forced, after;  // reports while forced, after it ends
    bool no_signal_cycle;                      // the running cycle encodes the no-signal picture
    uint32_t width, height;                    // stored once live encoding is asked for
    bool new_cycle;
  } rows[] = {
      {"one new size", {msg(1280, 720, 60)}, {}, true, 1280, 720, true},
      {"the last of two", {msg(1280, 720, 60), msg(640, 360, 30)}, {}, true, 640, 360, true},
      {"back to the stored size", {msg(1280, 720, 60), msg(1920, 1080, 60)}, {}, true, 1920, 1080, false},
      {"superseded by a report after the end", {msg(1280, 720, 60)}, {msg(1920, 1080, 60)}, true, 1920, 1080, false},
      {"forced and released while a live cycle runs", {msg(1280, 720, 60)}, {}, false, 1280, 720, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    start_from_1080p60();
    no_signal_reset(r.no_signal_cycle ? 1 : 0);
    capture_begin_cycle();
    ASSERT_TRUE(capture_enter_loop());
    box_cfg().no_sig_pic_always = 1;
    for (const auto& m : r.forced) handle_input_message(m);
    EXPECT_TRUE(capture_running.load()) << "the forced cycle goes on";
    EXPECT_EQ(group_cfg().vi_cap_width, 1920u);
    box_cfg().no_sig_pic_always = 0;
    for (const auto& m : r.after) handle_input_message(m);
    clear_no_signal();
    EXPECT_EQ(group_cfg().vi_cap_width, r.width);
    EXPECT_EQ(group_cfg().vi_cap_height, r.height);
    // The capture loop's next step.
    const bool ends = !capture_running.load() || no_signal_changed() != 0;
    EXPECT_EQ(ends, r.new_cycle || r.no_signal_cycle);
    if (r.no_signal_cycle) {
      EXPECT_TRUE(capture_running.load()) << "the switch to live ends the cycle once, not a restart besides";
    }
    // Taken once: the next request for live encoding finds nothing held.
    capture_begin_cycle();
    ASSERT_TRUE(capture_enter_loop());
    clear_no_signal();
    EXPECT_TRUE(capture_running.load());
  }
  capture_running = false;
  no_signal_reset(0);
}

// The no-signal picture was asked for and the capture loop has not switched
// to it yet when the live picture is asked for again with a format held. The
// loop steps meanwhile, as fast as it can: it switches to the no-signal
// picture before the release looks (that cycle, then the live one) or does
// not switch at all (the live one alone). Never a second cycle for the one
// release.
TEST_F(input_messages, releasing_the_forced_picture_starts_one_cycle_whatever_the_capture_loop_does_meanwhile) {
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start_from_1080p60();
    no_signal_reset(0);
    capture_begin_cycle();
    ASSERT_TRUE(capture_enter_loop());
    box_cfg().no_sig_pic_always = 1;
    set_no_signal();
    handle_input_message(msg(1280, 720, 60));
    box_cfg().no_sig_pic_always = 0;

    std::atomic<bool> go{false}, released{false};
    std::vector<bool> cycles;  // whether each cycle started encodes the no-signal picture
    std::thread loop([&] {
      while (!go.load()) {
      }
      for (;;) {
        const bool last = released.load();
        if (no_signal_changed() != 0 || !capture_running.load()) {
          // The cycle ends and the next one is set up; a restart asked for
          // during its set-up ends that one too.
          do {
            cycles.push_back(is_no_signal());
            capture_begin_cycle();
          } while (!capture_enter_loop());
          continue;
        }
        if (last) break;
      }
    });
    go = true;
    clear_no_signal();
    released = true;
    loop.join();

    EXPECT_EQ(group_cfg().vi_cap_width, 1280u);
    ASSERT_FALSE(cycles.empty());
    EXPECT_FALSE(cycles.back()) << "the last cycle encodes the input";
    const std::vector<bool> switched_first{true, false}, not_switched{false};
    ASSERT_TRUE(cycles == switched_first || cycles == not_switched) << cycles.size() << " cycles started";
  }
  capture_running = false;
  no_signal_reset(0);
}

// Validation stores a 4096-wide input 1920 wide: the driver's repeated
// reports of the same input end one cycle, not every cycle after it.
TEST_F(input_messages, an_input_stored_clamped_restarts_once_however_often_it_is_reported) {
  auto report = [](const input_message& m) {
    capture_begin_cycle();
    config_validate();  // as every cycle starts
    EXPECT_TRUE(capture_enter_loop());
    handle_input_message(m);
    return !capture_running.load();
  };
  const input_message dci = msg(4096, 2160, 30);
  EXPECT_TRUE(report(dci));
  EXPECT_EQ(group_cfg().vi_cap_width, 1920u) << "stored as the pipeline takes it";
  EXPECT_EQ(group_cfg().vi_cap_height, 1080u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(report(dci)) << "report " << i + 2;
  // A real change is still one, even to the size the 4K input was stored at.
  EXPECT_TRUE(report(msg(1920, 1080, 30)));
  EXPECT_FALSE(report(msg(1920, 1080, 30)));
  EXPECT_TRUE(report(dci));
  // A stored format changed elsewhere is judged as stored.
  group_cfg().vi_cap_width = 1280;
  group_cfg().vi_cap_height = 720;
  EXPECT_TRUE(report(dci));
}

TEST_F(input_messages, signal_loss_and_other_kinds_never_restart) {
  capture_begin_cycle();
  ASSERT_TRUE(capture_enter_loop());
  handle_input_message(msg(1920, 1080, 60));
  EXPECT_EQ(group_cfg().signal_present, 1u);
  handle_input_message(msg(0, 1080, 60));
  EXPECT_EQ(group_cfg().signal_present, 0u);
  EXPECT_EQ(group_cfg().vi_cap_width, 1920u);
  input_message other = msg(1280, 720, 60);
  other.kind = 3;
  handle_input_message(other);
  EXPECT_EQ(group_cfg().signal_present, 0u) << "not a format report";
  EXPECT_TRUE(capture_running.load());
}

// Waits up to a second for one datagram on the firmware's socket.
ssize_t receive(int fd, uint8_t* buffer, size_t size) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return -2;
  return platform::input_events_receive(fd, buffer, size);
}

// (Short test names: the socket paths under the test's root must fit a Unix
// socket address.)
TEST_F(input_messages, driver_reports_and_strangers) {
  emu::reset_input();
  const char* step = "";
  int fd = platform::input_events_open(&step);
  ASSERT_GE(fd, 0) << step;
  uint8_t buffer[1040];
  input_message m;

  // On joining, the driver reports what is plugged in.
  ssize_t n = receive(fd, buffer, sizeof buffer);
  ASSERT_EQ(n, ssize_t(input_message_size));
  ASSERT_TRUE(parse_input_message(buffer, size_t(n), m));
  EXPECT_EQ(m.width, 1920u);
  EXPECT_EQ(m.fps, 60u);

  // A changed input, not the firmware's settings, is what the driver reports.
  EXPECT_EQ(emu::control("input 1280x720p@50"), "ok input 1280x720p@50 hdmi signal");
  n = receive(fd, buffer, sizeof buffer);
  ASSERT_TRUE(parse_input_message(buffer, size_t(n), m));
  EXPECT_EQ(m.width, 1280u);
  EXPECT_EQ(m.height, 720u);
  EXPECT_EQ(m.fps, 50u);
  EXPECT_EQ(group_cfg().vi_cap_width, 1920u);

  EXPECT_EQ(emu::control("signal 0"), "ok signal lost");
  n = receive(fd, buffer, sizeof buffer);
  ASSERT_TRUE(parse_input_message(buffer, size_t(n), m));
  EXPECT_EQ(m.width, 0u);
  EXPECT_EQ(emu::control("signal 1"), "ok signal present");
  n = receive(fd, buffer, sizeof buffer);
  ASSERT_TRUE(parse_input_message(buffer, size_t(n), m));
  EXPECT_EQ(m.width, 1280u);

  // Any other sender, bound or not, is not the driver.
  for (bool bound : {false, true}) {
    int other = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(other, 0);
    std::string from = root_ + "/run/stranger.sock";
    if (bound) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, from.c_str());
      ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, emu::input_socket_path().c_str());
    std::vector<uint8_t> fake = emu::input_message(emu::input_format{});
    ASSERT_EQ(::sendto(other, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(fake.size()));
    EXPECT_EQ(receive(fd, buffer, sizeof buffer), 0) << (bound ? "bound stranger" : "unbound stranger");
    ::close(other);
    ::unlink(from.c_str());
  }
  platform::input_events_close(fd);
  emu::reset_input();
}

TEST_F(input_messages, sdi_receiver_in_kernel_log) {
  emu::install_board_services();
  emu::reset_input();
  const std::string probe = "dmesg | grep 'gs2971a chip found!' | grep -v 'grep'";
  std::string out;
  platform::run_command_output(probe, out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(emu::control("input sdi"), "ok input 1920x1080p@60 sdi signal");
  platform::run_command_output(probe, out);
  EXPECT_GT(out.size(), 10u);
  EXPECT_EQ(emu::control("input 1920x1080i@60 hdmi audio=44100"), "ok input 1920x1080i@60 hdmi signal");
  EXPECT_EQ(emu::control("input 0x0p@60"), "error usage: input [WxH{p|i}@fps] [hdmi|sdi] [audio=rate]");
  emu::reset_input();
}

std::atomic<int> opens{0}, receives{0}, closes{0};
int fake_open(const char** step) {
  // The first attempt cannot bind; later ones get a socket.
  if (opens++ == 0) {
    *step = "bind";
    return -1;
  }
  return 7;
}
ssize_t broken_receive(int, void*, size_t) {
  ++receives;
  errno = ENOTSOCK;
  return -1;
}
void fake_close(int) { ++closes; }

TEST(input_monitor_thread, a_broken_socket_is_reopened_once_a_second_instead_of_spun_on) {
  platform::manual_clock clock;
  platform::set_clock(&clock);
  it66021_monitor monitor({fake_open, broken_receive, fake_close});
  std::thread thread([&] { monitor.run(); });
  auto settle = [&] {
    while (clock.sleepers() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a spinning loop would show by now
  };
  settle();
  EXPECT_EQ(opens, 1);  // the bind failed; one second until the next try
  EXPECT_EQ(receives, 0);
  for (int second = 1; second <= 3; ++second) {
    clock.advance_ms(1000);
    settle();
    EXPECT_EQ(opens, second + 1);
    EXPECT_EQ(receives, second) << "one failed receive per second";
    EXPECT_EQ(closes, second);
  }
  monitor.stop();
  while (thread.joinable()) {
    clock.advance_ms(1000);
    if (clock.sleepers() == 0) thread.join();
  }
  platform::set_clock(nullptr);
}

}  // namespace
