// The fake 4G modem of the emulated board and the interface statistics
// that show its traffic.
#include "platform/host/emulator/emu_modem.h"

#include "platform/command_runner.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_net.h"
#include "platform/host/emulator/emu_serial.h"
#include "platform/paths.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace emu {

// Plays a 4G modem on two ptys, with one worker thread that reads command lines, logs them and
// writes scripted answers. Plugging creates the ptys, a wake pipe, the worker and the usb0 entry
// in the network table; unplugging wakes and joins the worker before it takes them down again. The
// control command, the worker and the public functions share one modem_state under its mutex.
// Whether the modem is plugged and its scenario are also saved to a file, from which install_modem
// plugs it in again at start-up.
const char* const modem_imei = "866123045678901";

namespace {

// The same index selects a port's path, its logged name, its pty and its line buffer, so these
// arrays must keep one order.
const char* const port_paths[2] = {"/dev/ttyUSB0", "/dev/ttyUSB2"};
const char* const port_names[2] = {"ttyUSB0", "ttyUSB2"};

struct modem_state {
  std::mutex mutex;  // everything below but the worker's own line buffers
  bool plugged = false;
  modem_scenario scenario = modem_scenario::normal;
  bool link = false;
  // Latch for the hang_up scenario: set at the first drop, cleared by a fresh plug or by
  // modem_set_scenario.
  bool hung_up_once = false;
  uint64_t rx = 0, tx = 0;
  std::vector<std::string> commands;
  serial_device ports[2];
  // A pipe: the worker polls the read end [0] and modem_unplug writes to [1]. Both are -1 while
  // there is no pipe.
  int wake[2] = {-1, -1};
  std::thread worker;
};

modem_state& modem() {
  static auto* m = new modem_state;  // never destroyed: the worker may outlive exit
  return *m;
}

std::string state_path() { return platform::box_root() + "/run/emu_modem"; }

void save_locked(const modem_state& m) {
  std::string path = state_path();
  platform::make_parent_dirs(path);
  // install_modem reads this back as two blank-separated words, so a scenario name must not
  // contain a blank. Link, counters and logged commands are not kept.
  std::ofstream(path, std::ios::trunc) << "plugged=" << (m.plugged ? 1 : 0)
                                       << " scenario=" << modem_scenario_name(m.scenario) << "\n";
}

// What the modem answers to one command line, its echo included; empty for
// the silent modem. Called with the state locked.
std::string answer_locked(modem_state& m, const std::string& command) {
  // Returns before the echo is built, so the silent modem sends nothing at all.
  if (m.scenario == modem_scenario::silent) return {};
  const bool no_sim = m.scenario == modem_scenario::no_sim;
  std::string reply = command + "\r";
  if (command == "AT+GSN") {
    reply += std::string("\r\n") + modem_imei + "\r\n\r\nOK\r\n";
  } else if (command.compare(0, 11, "AT+CGDCONT=") == 0) {
    reply += "\r\nOK\r\n";
  } else if (command.compare(0, 14, "AT^NDISDUP=1,1") == 0) {
    if (no_sim) {
      reply += "\r\n+CME ERROR: 10\r\n";
    } else {
      m.link = true;
      reply += "\r\nOK\r\n";
    }
  } else if (command == "AT^HCSQ?") {
    reply += no_sim ? "\r\n^HCSQ: \"NOSERVICE\"\r\n\r\nOK\r\n" : "\r\n^HCSQ: \"LTE\",52,40,155,20\r\n\r\nOK\r\n";
  } else if (command == "AT^NDISSTATQRY?") {
    // Taken before the drop below, so the hang_up modem answers 1 to the first query after
    // dialling and 0 to the next. After a new dial the link stays up, because the latch is already
    // set.
    bool up = m.link && !no_sim;
    reply += std::string("\r\n^NDISSTATQRY: ") + (up ? "1" : "0") + ",,,\"IPV4\"\r\n\r\nOK\r\n";
    // The hang-up modem loses its link once, right after reporting it up.
    if (up && m.scenario == modem_scenario::hang_up && !m.hung_up_once) {
      m.hung_up_once = true;
      m.link = false;
    }
  } else {
    reply += "\r\nERROR\r\n";
  }
  return reply;
}

void send(int master, const std::string& text, bool trickle) {
  if (!trickle) {
    // modem_plug makes the masters non-blocking, so a full line fails the write and the rest of
    // the answer is given up instead of stalling the worker.
    if (::write(master, text.data(), text.size()) < 0) return;
    return;
  }
  // A few bytes at a time, so the firmware's reads end inside lines.
  for (size_t at = 0; at < text.size(); at += 3) {
    // The six bytes of an OK line with its surrounding CR LF pairs go out as 3 + 3; a seven-byte
    // text would go as 3 + 3 + 1.
    if (::write(master, text.data() + at, std::min<size_t>(3, text.size() - at)) < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Runs on the worker thread until the wake pipe stirs. The line buffers are local to it and need
// no lock.
void serve(int wake_fd, int masters[2]) {
  std::string pending[2];
  for (;;) {
    pollfd p[3] = {{masters[0], POLLIN, 0}, {masters[1], POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Waits without a time limit; an interrupted poll is simply tried again.
    if (::poll(p, 3, -1) < 0) continue;
    // Checked before the ports, so an unplug ends the loop even while commands are still arriving.
    if (p[2].revents) return;
    // A master whose other side is closed makes poll return at once, and the 50 ms pause holds
    // that to about 20 rounds a second. It is skipped when there is input to read.
    if (((p[0].revents | p[1].revents) & (POLLHUP | POLLERR | POLLNVAL)) && !((p[0].revents | p[1].revents) & POLLIN))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // never spin on a line that hung up
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      char block[256];
      ssize_t n = ::read(masters[i], block, sizeof block);
      if (n <= 0) continue;
      for (ssize_t k = 0; k < n; ++k) {
        char c = block[k];
        if (c != '\r' && c != '\n') {
          // Characters beyond 4096 are dropped, and the shortened line is still handled at its
          // terminator.
          if (pending[i].size() < 4096) pending[i].push_back(c);
          continue;
        }
        // With CR LF endings the CR completes the command and the LF finds an empty buffer, so one
        // line gives one command.
        if (pending[i].empty()) continue;
        std::string command;
        command.swap(pending[i]);
        std::string reply;
        bool trickle;
        {
          modem_state& m = modem();
          // Held just long enough to log, answer and copy the trickle flag. Sending happens
          // outside it, since a trickled answer sleeps between pieces and would block the other
          // users of the state.
          std::lock_guard<std::mutex> lock(m.mutex);
          // Logged before the answer is chosen, so commands to the silent modem show up too.
          m.commands.push_back(std::string(port_names[i]) + " " + command);
          reply = answer_locked(m, command);
          trickle = m.scenario == modem_scenario::split_lines;
        }
        if (!reply.empty()) send(masters[i], reply, trickle);
      }
    }
  }
}

bool net_has_usb0() {
  net_interface nif;
  return find_net_interface("usb0", nif);
}

void add_usb0() {
  // An existing usb0 keeps its settings, for instance those changed through the "net" command.
  if (net_has_usb0()) return;
  auto table = net_interfaces();
  net_interface usb0;
  usb0.name = "usb0";
  const uint8_t mac[6] = {0x02, 0x1e, 0x10, 0x1f, 0x00, 0x00};
  std::copy(mac, mac + 6, usb0.mac);
  table.push_back(usb0);
  set_net_interfaces(table);
}

void remove_usb0() {
  auto table = net_interfaces();
  auto end = std::remove_if(table.begin(), table.end(), [](const net_interface& n) { return n.name == "usb0"; });
  // Nothing to remove, so the table file is not rewritten.
  if (end == table.end()) return;
  table.erase(end, table.end());
  set_net_interfaces(table);
}

// "cat /proc/net/dev": the emulated interfaces; usb0 carries the modem's counters.
int proc_net_dev(const std::string&, std::string& out) {
  uint64_t rx = 0, tx = 0;
  {
    modem_state& m = modem();
    // The counters are copied and the lock released before the interface table is read from its
    // file.
    std::lock_guard<std::mutex> lock(m.mutex);
    rx = m.rx;
    tx = m.tx;
  }
  out += "Inter-|   Receive                                                |  Transmit\n"
         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
         "carrier compressed\n";
  // The loopback line is added here because the emulated table starts with eth0 alone.
  std::vector<std::string> names = {"lo"};
  for (const auto& nif : net_interfaces()) names.push_back(nif.name);
  for (const auto& name : names) {
    bool modem_if = name == "usb0";
    unsigned long long r = modem_if ? rx : 0, t = modem_if ? tx : 0;
    char line[256];
    // Packet counts are derived as bytes / 1400, rounded down: 14000 bytes show as 10 packets and
    // 1000 bytes as 0. Interfaces other than usb0 show zeros.
    std::snprintf(line, sizeof line, "%6s: %llu %llu 0 0 0 0 0 0 %llu %llu 0 0 0 0 0 0\n", name.c_str(), r,
                  r / 1400, t, t / 1400);
    out += line;
  }
  return 0;
}

// Locks the state itself, so modem_command calls it after the changing function has returned.
std::string report() {
  modem_state& m = modem();
  std::lock_guard<std::mutex> lock(m.mutex);
  std::ostringstream s;
  s << "modem plugged=" << m.plugged << " scenario=" << modem_scenario_name(m.scenario) << " link=" << m.link
    << " commands=" << m.commands.size() << " rx=" << m.rx << " tx=" << m.tx;
  return s.str();
}

// ok is written only on failure, so the caller must pass it in as true.
std::string modem_command(const std::string& args, bool& ok) {
  std::istringstream in(args);
  std::string verb, word;
  in >> verb;
  modem_scenario scenario = modem_scenario::normal;
  if (verb.empty()) return report();
  if (verb == "plug") {
    // Without a scenario word the default "normal" applies, also to a modem that is already
    // plugged in with another scenario.
    if (in >> word && !parse_modem_scenario(word, scenario)) {
      ok = false;
      return "unknown scenario " + word;
    }
    std::string err;
    if (!modem_plug(scenario, err)) {
      ok = false;
      return err;
    }
    return report();
  }
  if (verb == "unplug") {
    modem_unplug();
    return report();
  }
  // A missing or unknown scenario name makes the condition false, and control falls through to the
  // usage text.
  if (verb == "scenario" && in >> word && parse_modem_scenario(word, scenario)) {
    modem_set_scenario(scenario);
    return report();
  }
  if (verb == "hangup") {
    modem_hang_up();
    return report();
  }
  unsigned long long rx = 0, tx = 0;
  if (verb == "traffic" && in >> rx >> tx) {
    modem_set_traffic(rx, tx);
    return report();
  }
  ok = false;
  return "usage: modem [plug [normal|no-sim|silent|hang-up|split-lines]|unplug|scenario NAME|hangup|traffic RX TX]";
}

}  // namespace

// Leaves out untouched when no name matches. A new scenario needs an entry both in this list and
// in modem_scenario_name, or its saved state cannot be read back.
bool parse_modem_scenario(const std::string& name, modem_scenario& out) {
  for (modem_scenario s : {modem_scenario::normal, modem_scenario::no_sim, modem_scenario::silent,
                           modem_scenario::hang_up, modem_scenario::split_lines}) {
    if (name != modem_scenario_name(s)) continue;
    out = s;
    return true;
  }
  return false;
}

const char* modem_scenario_name(modem_scenario s) {
  switch (s) {
    case modem_scenario::normal: return "normal";
    case modem_scenario::no_sim: return "no-sim";
    case modem_scenario::silent: return "silent";
    case modem_scenario::hang_up: return "hang-up";
    case modem_scenario::split_lines: return "split-lines";
  }
  return "normal";
}

bool modem_plug(modem_scenario scenario, std::string& err) {
  modem_state& m = modem();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.scenario = scenario;
  if (!m.plugged) {
    // Kept local until both ptys and the pipe exist, so a failure can undo them while plugged
    // stays false.
    serial_device devices[2];
    for (int i = 0; i < 2; ++i) {
      if (serial_device_create(port_paths[i], devices[i], err)) continue;
      // The second port failed, so the first, already created, is taken back.
      if (i == 1) serial_device_remove(devices[0]);
      return false;
    }
    if (::pipe2(m.wake, O_CLOEXEC) != 0) {
      err = "pipe failed";
      for (auto& d : devices) serial_device_remove(d);
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      m.ports[i] = devices[i];
      ::fcntl(devices[i].master, F_SETFL, ::fcntl(devices[i].master, F_GETFL) | O_NONBLOCK);
    }
    int masters[2] = {devices[0].master, devices[1].master};
    int wake_fd = m.wake[0];
    // The worker gets its own copies of the descriptors and polls them without the lock. They must
    // therefore stay open until it has been joined.
    m.worker = std::thread([wake_fd, masters]() mutable { serve(wake_fd, masters); });
    m.plugged = true;
    m.link = false;
    m.hung_up_once = false;
    // Takes net_mutex while the modem mutex is held. Code that holds net_mutex must not call into
    // the modem, or the two locks could deadlock.
    add_usb0();
  }
  save_locked(m);
  note(std::string("modem plugged, ") + modem_scenario_name(scenario));
  return true;
}

void modem_unplug() {
  modem_state& m = modem();
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!m.plugged) {
      // Written even when nothing is plugged, so a saved "plugged=1" does not bring the modem back
      // at the next start.
      save_locked(m);
      return;
    }
    // One byte makes the pipe readable, which ends the worker's poll.
    if (::write(m.wake[1], "x", 1) < 0) {
    }
    // The thread object is moved out so that it can be joined after the lock is released.
    worker = std::move(m.worker);
  }
  // The worker takes the same mutex for each command, so joining with the lock held could wait
  // forever.
  if (worker.joinable()) worker.join();
  std::lock_guard<std::mutex> lock(m.mutex);
  // The ptys and the pipe are closed only after the join; the worker would otherwise poll closed
  // or reused descriptor numbers.
  for (auto& port : m.ports) serial_device_remove(port);
  ::close(m.wake[0]);
  ::close(m.wake[1]);
  m.wake[0] = m.wake[1] = -1;
  m.plugged = false;
  m.link = false;
  remove_usb0();
  save_locked(m);
  note("modem unplugged");
}

bool modem_plugged() {
  std::lock_guard<std::mutex> lock(modem().mutex);
  return modem().plugged;
}

void modem_set_scenario(modem_scenario scenario) {
  modem_state& m = modem();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.scenario = scenario;
  // Re-arms the single drop of hang_up. The link itself is left as it is.
  m.hung_up_once = false;
  save_locked(m);
}

void modem_hang_up() {
  std::lock_guard<std::mutex> lock(modem().mutex);
  // A later dial command raises the link again; the scenario does not change.
  modem().link = false;
}

bool modem_link_up() {
  std::lock_guard<std::mutex> lock(modem().mutex);
  return modem().link;
}

void modem_set_traffic(uint64_t rx_bytes, uint64_t tx_bytes) {
  std::lock_guard<std::mutex> lock(modem().mutex);
  modem().rx = rx_bytes;
  modem().tx = tx_bytes;
}

std::vector<std::string> modem_commands() {
  std::lock_guard<std::mutex> lock(modem().mutex);
  return modem().commands;
}

void modem_clear_commands() {
  std::lock_guard<std::mutex> lock(modem().mutex);
  modem().commands.clear();
}

void install_modem() {
  static std::once_flag once;
  std::call_once(once, [] {
    add_control_command("modem", modem_command);
    platform::add_command_rule("cat /proc/net/dev", proc_net_dev);
    // A link from an earlier run may point at a pty someone else holds now.
    for (const char* path : port_paths) serial_device_clear_stale(path);
    std::ifstream in(state_path());
    std::string plugged, scenario;
    modem_scenario s = modem_scenario::normal;
    // 9 is the length of "scenario=". A missing file, "plugged=0" or an unknown scenario leaves
    // the modem unplugged.
    if (in >> plugged >> scenario && plugged == "plugged=1" && scenario.compare(0, 9, "scenario=") == 0 &&
        parse_modem_scenario(scenario.substr(9), s)) {
      std::string err;
      // A failed plug is only reported; start-up goes on without the modem.
      if (!modem_plug(s, err)) std::fprintf(stderr, "emulator: modem: %s\n", err.c_str());
    }
  });
}

}  // namespace emu
