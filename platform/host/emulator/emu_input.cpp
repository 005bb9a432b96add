// The emulated input: its own format and signal (not the firmware's settings),
// the driver's 44-byte format messages over a Unix datagram socket, and the
// host back end of the input-events port that receives them.
#include "platform/input_events.h"

#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/iav.h"
#include "platform/host/unix_address.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace emu {
namespace {

// Holds one input format in memory, mirrors it to a text file and hands its rate and signal to the
// driver. A change enters through set_input, which updates memory, file and driver under
// input_mutex, then releases the lock and sends a format message. The message goes from the
// driver's socket path to the path that input_events_open binds, and input_events_receive accepts
// it by comparing the sender's path. A message sent while nobody is bound is lost, so opening the
// port sends the current format once more.
std::mutex input_mutex;
bool loaded = false;
input_format current;

std::string state_path() { return platform::box_root() + "/run/emu_input"; }

// "width height fps p|i hdmi|sdi signal audio_rate"
void load_locked() {
  if (loaded) return;
  // Set before the file is read, so a missing or malformed file is tried once and the built-in
  // format then stays.
  loaded = true;
  std::ifstream in(state_path());
  input_format f;
  std::string scan, port;
  int signal = 1;
  // All seven fields must be present and readable; otherwise current is left as it was.
  if (in >> f.width >> f.height >> f.fps >> scan >> port >> signal >> f.audio_rate) {
    f.interlaced = scan == "i";
    f.sdi = port == "sdi";
    f.signal = signal != 0;
    if (f.width > 0 && f.height > 0 && f.fps > 0) current = f;
  }
}

void save_locked() {
  std::string dir = platform::box_root() + "/run";
  ::mkdir(dir.c_str(), 0755);
  std::ofstream out(state_path(), std::ios::trunc);
  // The field order must match the reads in load_locked, which go by position.
  out << current.width << ' ' << current.height << ' ' << current.fps << ' ' << (current.interlaced ? "i" : "p")
      << ' ' << (current.sdi ? "sdi" : "hdmi") << ' ' << (current.signal ? 1 : 0) << ' ' << current.audio_rate
      << '\n';
}

// set_input and reset_input call this with input_mutex held, so the driver sees changes in the
// same order as the stored state.
void apply_to_driver(const input_format& f) {
  driver::instance().set_input_rate(f.fps);
  driver::instance().set_signal(f.signal);
}

}  // namespace

std::string input_socket_path() { return platform::box_root() + "/run/input.sock"; }
std::string input_sender_path() { return platform::box_root() + "/run/input-drv.sock"; }

input_format input_state() {
  std::lock_guard<std::mutex> lock(input_mutex);
  load_locked();
  return current;
}

void reset_input() {
  std::lock_guard<std::mutex> lock(input_mutex);
  current = input_format{};
  // Counts as loaded, so the default just set stands and the file is not consulted again.
  loaded = true;
  ::unlink(state_path().c_str());
  apply_to_driver(current);
}

// Builds the message from a zeroed buffer, so the bytes not written here stay zero. For 1920x1080
// interlaced at 60 with a signal it carries width 1920, height 540 (one field), rate 60 and
// interlace flag 1.
std::vector<uint8_t> input_message(const input_format& f) {
  std::vector<uint8_t> m(44, 0);
  platform::put_u32(m.data(), 0, 44);  // netlink header: length, the rest zero
  platform::put_u32(m.data(), 16, 0);  // kind: format report
  // A lost signal is reported as width 0, while height, rate and audio keep their values.
  platform::put_u32(m.data(), 20, f.signal ? uint32_t(f.width) : 0);
  platform::put_u32(m.data(), 24, uint32_t(f.interlaced ? f.height / 2 : f.height));
  platform::put_u32(m.data(), 28, uint32_t(f.fps));
  platform::put_u32(m.data(), 32, f.interlaced ? 1 : 0);
  platform::put_u32(m.data(), 40, uint32_t(f.audio_rate));
  return m;
}

bool send_input_message() {
  static std::mutex send_mutex;  // one sender bound to the driver's path at a time
  // Without this lock a second sender would unlink the path the first one has just bound, or fail
  // to bind it.
  std::lock_guard<std::mutex> send_lock(send_mutex);
  // Takes input_mutex itself, so the caller must not hold it.
  input_format f = input_state();
  std::vector<uint8_t> m = input_message(f);
  sockaddr_un to, from;
  if (!platform::unix_address(to, input_socket_path()) || !platform::unix_address(from, input_sender_path())) return false;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Bound to its own path so the receiver can tell the driver from others.
  ::unlink(from.sun_path);
  // Sending is tried only after a successful bind, since the receiver drops datagrams that do not
  // come from this path.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(m.size());
  ::close(fd);
  ::unlink(from.sun_path);
  char text[96];
  std::snprintf(text, sizeof text, "input %dx%d%s@%d %s signal=%d%s", f.width, f.height, f.interlaced ? "i" : "p",
                f.fps, f.sdi ? "sdi" : "hdmi", f.signal ? 1 : 0, ok ? "" : " (nobody listening)");
  note(text);
  return ok;
}

void set_input(const input_format& format) {
  {
    // This scope ends before the message is sent, because send_input_message locks input_mutex
    // again and a second lock on the same thread would deadlock.
    std::lock_guard<std::mutex> lock(input_mutex);
    load_locked();
    current = format;
    save_locked();
    apply_to_driver(current);
  }
  send_input_message();
}

void set_input_signal(bool present) {
  // Works on a copy of the whole format, so size, rate and port survive while the signal is off.
  input_format f = input_state();
  f.signal = present;
  set_input(f);
}

}  // namespace emu

namespace platform {

int input_events_open(const char** failed_step) {
  emu::input_format f = emu::input_state();  // the driver starts with the saved input
  emu::driver::instance().set_input_rate(f.fps);
  emu::driver::instance().set_signal(f.signal);
  std::string path = emu::input_socket_path();
  ::mkdir((box_root() + "/run").c_str(), 0755);
  sockaddr_un addr;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failed_step = "create";
    return -1;
  }
  if (!platform::unix_address(addr, path)) {
    ::close(fd);
    // close may change errno, so it is set after the close for the caller to read.
    errno = ENAMETOOLONG;
    *failed_step = "bind";
    return -1;
  }
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved because the close below may overwrite the reason bind failed.
    int err = errno;
    ::close(fd);
    errno = err;
    *failed_step = "bind";
    return -1;
  }
  // The microseconds part of a timeval must stay below 1,000,000, so this form holds for waits
  // shorter than one second.
  timeval wait{0, receive_wait_ms * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // The driver reports the input it sees as soon as someone listens.
  emu::send_input_message();
  return fd;
}

// Returns -1 on an error or when the wait runs out, and 0 for a datagram from another sender,
// which is consumed and dropped. A 0 therefore means "nothing for you", not a closed socket.
ssize_t input_events_receive(int fd, void* buffer, size_t size) {
  sockaddr_un from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return -1;
  // An unbound sender yields an address with no path, so the length becomes 0 and the name
  // compares as empty.
  size_t path_len = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  std::string sender(from.sun_path, strnlen(from.sun_path, path_len));
  if (sender != emu::input_sender_path()) return 0;
  return n;
}

void input_events_close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
