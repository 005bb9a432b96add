// The emulated OLED displays. The driver takes one 16-byte text line per
// request (16 + line index); here each line lands at offset 16 * index of the
// device's file under the root, so the file is always the screen as shown,
// and tools/oled_png turns it into a picture.
#include "platform/host/emulator/emu_panel.h"

#include "platform/host/emu_control.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace emu {
namespace {

// Emulates the two text displays: each accepted line goes to the device's file, to an in-memory
// screen and to a journal. Opening a device blanks its file and screen and records the descriptor,
// which later writes need to find their device. Fitted switches are consulted at open only, so a
// change does not affect descriptors already open. All of this sits in one shared state behind one
// mutex; the control command reads and changes it through the public functions, which take the
// lock themselves.
struct panel_state {
  std::mutex mutex;
  std::map<int, std::string> open_devices;  // fd -> device
  std::map<std::string, bool> fitted;       // device -> fitted (absent: fitted)
  std::map<std::string, std::vector<std::string>> screens;
  std::vector<oled_line_write> writes;
};

// Allocated once and never freed, so the state stays usable for threads or destructors that still
// run at process exit.
panel_state& state() {
  static auto* s = new panel_state;
  return *s;
}

// A full line has no terminator, so the scan stops at 16 bytes: "AB\0..." gives "AB", sixteen
// letters give all sixteen.
std::string line_text(const char (&line)[16]) {
  size_t n = 0;
  while (n < 16 && line[n] != '\0') ++n;
  return std::string(line, n);
}

// Other text passes through unchanged: a full device path works as it stands, and an unknown name
// is left for oled_lines() to turn down with 0.
std::string canonical(const std::string& name) {
  if (name == "12832" || name == "oled12832") return "/dev/oled12832";
  if (name == "12864" || name == "oled12864") return "/dev/oled12864";
  return name;
}

// "oled": both screens; "oled 12864": one; "oled fitted 12864 0|1".
std::string oled_command(const std::string& args, bool& ok) {
  std::istringstream in(args);
  std::string word;
  in >> word;
  if (word == "fitted") {
    std::string dev, value;
    in >> dev >> value;
    dev = canonical(dev);
    // A missing word leaves its string empty and fails here too. The check matters because
    // set_oled_fitted() stores whatever name it is given.
    if (oled_lines(dev) == 0 || (value != "0" && value != "1")) {
      ok = false;
      return "usage: oled fitted 12832|12864 0|1";
    }
    set_oled_fitted(dev, value == "1");
    return dev + (value == "1" ? " fitted" : " not fitted");
  }
  std::vector<std::string> devices;
  if (word.empty()) devices = {"/dev/oled12832", "/dev/oled12864"};
  else if (oled_lines(canonical(word)) > 0) devices = {canonical(word)};
  else {
    ok = false;
    return "usage: oled [12832|12864] | oled fitted 12832|12864 0|1";
  }
  std::string reply;
  for (const auto& dev : devices) {
    if (!reply.empty()) reply += " ";
    // Skips the five characters of "/dev/", so a two-line screen reads "oled12832=first|second".
    reply += dev.substr(5) + "=";
    auto lines = oled_screen(dev);
    for (size_t i = 0; i < lines.size(); ++i) reply += (i ? "|" : "") + lines[i];
  }
  return reply;
}

}  // namespace

int oled_lines(const std::string& device) {
  if (device == "/dev/oled12832") return 2;
  if (device == "/dev/oled12864") return 4;
  return 0;
}

int oled_device_open(const std::string& device) {
  int lines = oled_lines(device);
  auto& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.fitted.find(device);
    // No entry in the map means fitted; only an explicit false makes the open fail.
    if (lines == 0 || (it != s.fitted.end() && !it->second)) {
      errno = ENOENT;
      return -1;
    }
  }
  std::string path = platform::box_path(device);
  platform::make_parent_dirs(path);
  // Opened without O_TRUNC; the two truncations below drop the old text and then extend the file
  // with zero bytes, 64 of them for a four-line display.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // A display comes up blank.
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, off_t(16 * lines)) != 0) {
    ::close(fd);
    return -1;
  }
  // Registered only once the file is ready, so a failed open leaves no entry behind. Opening a
  // device again also blanks its in-memory screen.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.open_devices[fd] = device;
  s.screens[device] = std::vector<std::string>(size_t(lines));
  return fd;
}

int oled_device_write(int fd, unsigned long request, const char (&line)[16]) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.open_devices.find(fd);
  if (it == s.open_devices.end()) {
    errno = EBADF;
    return -1;
  }
  int lines = oled_lines(it->second);
  // Valid requests are 16 and 17 on a two-line display, 16 to 19 on a four-line one.
  if (request < 16 || request >= 16u + unsigned(lines)) {
    errno = ENOTTY;
    return -1;
  }
  int index = int(request - 16);
  if (::pwrite(fd, line, 16, off_t(16 * index)) != 16) return -1;
  std::string text = line_text(line);
  s.screens[it->second][size_t(index)] = text;
  s.writes.push_back({it->second, index + 1, text});
  return 0;
}

void oled_device_close(int fd) {
  if (fd < 0) return;
  auto& s = state();
  {
    // The entry goes before the descriptor is closed: once closed, its number can be reused by
    // another open, whose new entry would then be erased instead.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open_devices.erase(fd);
  }
  ::close(fd);
}

std::vector<oled_line_write> oled_writes() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.writes;
}

void clear_oled_writes() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.writes.clear();
}

std::vector<std::string> oled_screen(const std::string& device) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.screens.find(device);
  if (it != s.screens.end()) return it->second;
  // A display not opened yet reads as blank lines, an unknown device as an empty list.
  return std::vector<std::string>(size_t(oled_lines(device)));
}

void set_oled_fitted(const std::string& device, bool fitted) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fitted[device] = fitted;
}

void panel_reset() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fitted.clear();
  s.screens.clear();
  s.writes.clear();
}

void install_panel() { add_control_command("oled", oled_command); }

}  // namespace emu
