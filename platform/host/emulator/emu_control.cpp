// Control commands of the emulated platform and the socket that serves them.
#include "platform/host/emu_control.h"

#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_board_cpu.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/host/emulator/emu_encoder.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace emu {
namespace {

std::mutex table_mutex;
std::map<std::string, control_handler>& table() {
  static auto* t = new std::map<std::string, control_handler>;
  return *t;
}

bool parse_flag(const std::string& args, bool& value) {
  if (args == "1" || args == "on") value = true;
  else if (args == "0" || args == "off") value = false;
  else return false;
  return true;
}

void install_builtin_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    add_control_command("freeze", [](const std::string& args, bool& ok) -> std::string {
      bool on = false;
      if (!(ok = parse_flag(args, on))) return "usage: freeze 0|1";
      driver::instance().set_frozen(on);
      return on ? "picture frozen" : "picture moving";
    });
    add_control_command("status", [](const std::string&, bool&) -> std::string {
      driver& d = driver::instance();
      driver_counters c = d.counters();
      std::ostringstream s;
      s << "state=" << d.state() << " delivered=" << c.delivered << " released=" << c.released
        << " dropped=" << c.dropped << " queued=" << c.queued << " raw=" << c.raw_frames
        << " overlays=" << c.overlay_inserts << " vcap=" << d.vcap_irq_count();
      return s.str();
    });
    // The memory the emulated board holds inside this process: its shared
    // partitions (whole lengths; what is resident shows in smaps under
    // /memfd:emu-*) and the encoded loops it replays, with how many loops are
    // still being encoded (their memory is not settled yet).
    add_control_command("memory", [](const std::string&, bool&) -> std::string {
      loop_cache_size loops = cached_loop_size();
      std::ostringstream s;
      s << "loops=" << loops.loops << " loop_bytes=" << loops.bytes
        << " bsb=" << driver::instance().bsb_length() << " encoding=" << loops.encoding;
      return s.str();
    });
    // CPU the board's calls spent on the program's threads (its
    // AAC library stand-in and the tone of the audio plugin), apart from its
    // own emu_* threads.
    add_control_command("cpu", [](const std::string&, bool&) -> std::string {
      std::ostringstream s;
      s << "board_calls_ns=" << board_cpu_ns() + audio_plugin_cpu_ns();
      return s.str();
    });
    // Input, watchdog, clock and reboot of the board around the driver.
    install_board_services();
  });
}

// The socket's thread, the listening socket and the client being served.
struct control_thread {
  std::mutex mutex;
  std::thread thread;
  int listener = -1;
  int client = -1;
  bool stopping = false;
};

// Never destroyed: the thread may be asked to stop at any time before exit.
control_thread& the_thread() {
  static auto* t = new control_thread;
  return *t;
}

void serve_client(int fd) {
  std::string pending;
  char block[512];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n <= 0) break;
    pending.append(block, size_t(n));
    if (pending.size() > 4096) break;  // no line is that long
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string reply = control(line) + "\n";
      if (::write(fd, reply.data(), reply.size()) < 0) return;
    }
  }
}

}  // namespace

void add_control_command(const std::string& name, control_handler handler) {
  std::lock_guard<std::mutex> lock(table_mutex);
  table()[name] = std::move(handler);
}

std::string control(const std::string& line) {
  install_builtin_commands();
  size_t sp = line.find(' ');
  std::string name = line.substr(0, sp);
  std::string args = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  control_handler h;
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto it = table().find(name);
    if (it != table().end()) h = it->second;
  }
  if (!h) return "error unknown command " + name;
  bool ok = true;
  std::string reply = h(args, ok);
  return (ok ? "ok " : "error ") + reply;
}

void start_control_socket() {
  static std::once_flag once;
  std::call_once(once, [] {
    install_builtin_commands();
    std::string dir = platform::box_root() + "/run";
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/emu.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      std::fprintf(stderr, "emulator: control socket path too long: %s\n", path.c_str());
      return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      std::fprintf(stderr, "emulator: control socket %s: %s\n", path.c_str(), std::strerror(errno));
      ::close(fd);
      return;
    }
    control_thread& t = the_thread();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.stopping) {
      ::close(fd);
      return;
    }
    t.listener = fd;
    t.thread = std::thread([&t, fd] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          break;
        }
        {
          std::lock_guard<std::mutex> hold(t.mutex);
          if (t.stopping) {
            ::close(c);
            break;
          }
          t.client = c;
        }
        serve_client(c);
        std::lock_guard<std::mutex> hold(t.mutex);
        t.client = -1;
        ::close(c);
      }
    });
  });
}

void stop_control_socket() {
  control_thread& t = the_thread();
  std::thread serving;  // joined by whichever caller takes it: a reboot and the end of the process may both stop
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.stopping = true;
    // Wakes the accept and the read of a client being served.
    if (t.listener >= 0) ::shutdown(t.listener, SHUT_RDWR);
    if (t.client >= 0) ::shutdown(t.client, SHUT_RDWR);
    serving = std::move(t.thread);
  }
  if (serving.joinable()) serving.join();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.listener >= 0) ::close(t.listener);
  t.listener = -1;
}

}  // namespace emu
