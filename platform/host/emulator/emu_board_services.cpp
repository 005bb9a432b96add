// Control commands and command rules of the emulated board around the video
// driver: input format and signal, watchdog report, clock step, reboot, the
// kernel log's receiver line and the picture converter.
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_disk.h"
#include "platform/host/emulator/emu_net.h"
#include "platform/host/emulator/emu_panel.h"
#include "platform/host/emulator/emu_ping.h"
#include "platform/paths.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

namespace emu {

void install_reboot_rule();

namespace {

// The wall clock a person can step from the control socket: the clock in
// force, moved by an offset. Monotonic time and sleeps are not affected.
class stepped_clock : public platform::clock_source {
 public:
  explicit stepped_clock(platform::clock_source& base) : base_(base) {}
  int64_t monotonic_us() override { return base_.monotonic_us(); }
  int64_t realtime_us() override { return base_.realtime_us() + offset_.load(); }
  void sleep_us(int64_t us) override { base_.sleep_us(us); }
  void step(int64_t us) { offset_ += us; }

 private:
  platform::clock_source& base_;
  std::atomic<int64_t> offset_{0};
};

std::string step_clock(const std::string& args, bool& ok) {
  std::istringstream in(args);
  std::string word;
  long long seconds = 0;
  if (!(in >> word) || word != "step" || !(in >> seconds)) {
    ok = false;
    return "usage: clock step <seconds>";
  }
  static std::mutex mutex;
  static stepped_clock* stepped = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (!stepped || &platform::clock() != stepped) {
    stepped = new stepped_clock(platform::clock());  // kept: sleepers may still hold it
    platform::set_clock(stepped);
  }
  stepped->step(seconds * 1000000);
  note("clock stepped by " + std::to_string(seconds) + " s");
  return "clock stepped by " + std::to_string(seconds) + " s";
}

std::string describe(const input_format& f) {
  char text[96];
  std::snprintf(text, sizeof text, "%dx%d%s@%d %s %s", f.width, f.height, f.interlaced ? "i" : "p", f.fps,
                f.sdi ? "sdi" : "hdmi", f.signal ? "signal" : "no-signal");
  return text;
}

// "input" reports; "input WxH[p|i]@fps [hdmi|sdi] [audio=rate]" changes the
// input and sends the driver's message.
std::string input_command(const std::string& args, bool& ok) {
  input_format f = input_state();
  std::istringstream in(args);
  std::string word;
  bool any = false;
  while (in >> word) {
    any = true;
    int w = 0, h = 0, fps = 0;
    char scan = 'p';
    if (std::sscanf(word.c_str(), "%dx%d%c@%d", &w, &h, &scan, &fps) == 4 && (scan == 'p' || scan == 'i') &&
        w > 0 && h > 0 && w <= 8192 && h <= 8192 && fps > 0 && fps <= 1000) {
      f.width = w;
      f.height = h;
      f.fps = fps;
      f.interlaced = scan == 'i';
    } else if (word == "hdmi" || word == "sdi") {
      f.sdi = word == "sdi";
    } else if (word.compare(0, 6, "audio=") == 0 && std::atoi(word.c_str() + 6) > 0) {
      f.audio_rate = std::atoi(word.c_str() + 6);
    } else {
      ok = false;
      return "usage: input [WxH{p|i}@fps] [hdmi|sdi] [audio=rate]";
    }
  }
  if (any) set_input(f);
  return "input " + describe(input_state());
}

std::string signal_command(const std::string& args, bool& ok) {
  if (args != "0" && args != "1" && args != "on" && args != "off") {
    ok = false;
    return "usage: signal 0|1";
  }
  bool on = args == "1" || args == "on";
  set_input_signal(on);
  return on ? "signal present" : "signal lost";
}

std::string watchdog_command(const std::string&, bool&) {
  watchdog_report r = watchdog_state();
  std::ostringstream s;
  s << "watchdog present=" << r.present << " open=" << r.open << " timeout=" << r.timeout_s << " feeds=" << r.feeds
    << " last_feed_ms=" << r.last_feed_age_ms << " expired=" << r.expired;
  return s.str();
}

// The kernel log holds the SDI receiver's probe line on a board that has one.
int dmesg(const std::string&, std::string& out) {
  if (input_state().sdi) out += "[    2.417113] gs2971a chip found!\n";
  return 0;
}

// The picture converter: "./png2bmp in.png out.nv16 4" writes a 1920x1080 NV16
// picture into the working directory. The stand-in draws bars whose order
// depends on the picture's number, so the three no-signal pictures differ.
int png2bmp(const std::string& command, std::string&) {
  std::istringstream in(command);
  std::string prog, src, dst;
  in >> prog >> src >> dst;
  if (dst.empty() || dst.find('/') != std::string::npos) return 1;
  const int w = 1920, h = 1080;
  int seed = 0;
  for (char c : src) seed += c;
  std::vector<uint8_t> pic(size_t(w) * h * 2);
  static const uint8_t bars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                     {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
  // One luma row and one CbCr row, repeated down the picture.
  for (int x = 0; x < w; ++x) {
    const uint8_t* b = bars[(x * 8 / w + seed) % 8];
    pic[size_t(x)] = b[0];
    pic[size_t(w) * h + size_t(x)] = b[(x & 1) ? 2 : 1];
  }
  for (int y = 1; y < h; ++y) {
    std::memcpy(&pic[size_t(y) * w], &pic[0], size_t(w));
    std::memcpy(&pic[size_t(w) * h + size_t(y) * w], &pic[size_t(w) * h], size_t(w));
  }
  std::string path = platform::box_root() + "/" + dst;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 1;
  bool ok = std::fwrite(pic.data(), 1, pic.size(), f) == pic.size();
  std::fclose(f);
  return ok ? 0 : 1;
}

// The box's daemons (udhcpd, hostapd, wpa_supplicant, ...) are journaled,
// never started, so the process table has none of them: killall finds nothing
// to end and says so, as it does on a box where the daemon is not running.
int killall(const std::string& command, std::string& out) {
  std::istringstream in(command);
  std::string prog, name;
  in >> prog >> name;
  out += name + ": no process killed\n";
  return 1;
}

}  // namespace

void install_board_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    add_control_command("input", input_command);
    add_control_command("signal", signal_command);
    add_control_command("watchdog", watchdog_command);
    add_control_command("clock", step_clock);
    install_reboot_rule();
    install_gpio();
    install_net();
    install_audio();
    install_disk();
    install_flash();
    install_panel();
    install_ping();
    install_radio();
    install_web_ops_rules();
    install_vendor_standins();
    platform::add_command_rule("dmesg", dmesg);
    platform::add_command_rule("png2bmp", png2bmp);
    platform::add_command_rule("killall", killall);
    platform::add_journal_only_program("ls");
  });
}

}  // namespace emu
