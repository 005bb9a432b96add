// The modem's answers: the AT port's line assembler, the routing of each
// line by its prefix and the parsers that keep g4_state.
#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "device/net/wired_network.h"
#include "device/panel/panel_leds.h"
#include "device/radio/g4_modem.h"
#include "platform/clock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Written by the reader thread (answers) and start-up (IMEI), read by the
// web, output and timer threads.
std::mutex state_mutex;
g4_state state;

// The line being received; bytes past this size are dropped.
constexpr size_t line_limit = 128 * 1024;
std::mutex line_mutex;
std::string line_buffer;

// The fields after "PREFIX" and the blank that follows it, split at commas.
// Empty when nothing follows.
std::vector<std::string> fields_after(const std::string& line, size_t prefix_length) {
  std::vector<std::string> fields;
  if (line.size() <= prefix_length + 1) return fields;
  std::string rest = line.substr(prefix_length + 1);
  size_t start = 0;
  for (;;) {
    size_t comma = rest.find(',', start);
    fields.push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return fields;
}

// A decimal field; false for an empty or malformed one.
bool decimal(const std::string& text, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno || end == text.c_str() || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
  value = int(v);
  return true;
}

const char ndisstatqry_prefix[] = "^NDISSTATQRY:";
const char hcsq_prefix[] = "^HCSQ:";
const char cme_error_prefix[] = "+CME ERROR:";

bool starts_with(const std::string& line, const char* prefix) {
  return line.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

void g4_on_byte(uint8_t byte) {
  if (byte == '\r') return;
  std::string line;
  {
    std::lock_guard<std::mutex> lock(line_mutex);
    if (byte != '\n') {
      if (line_buffer.size() < line_limit) line_buffer.push_back(char(byte));
      return;
    }
    if (line_buffer.empty()) return;
    line.swap(line_buffer);
  }
  g4_dispatch_line(line);
}

void g4_dispatch_line(const std::string& line) {
  if (starts_with(line, ndisstatqry_prefix)) on_ndisstatqry(line);
  else if (starts_with(line, hcsq_prefix)) on_hcsq(line);
  else if (starts_with(line, cme_error_prefix)) on_cme_error(line);
}

void on_ndisstatqry(const std::string& line) {
  std::vector<std::string> f = fields_after(line, std::strlen(ndisstatqry_prefix));
  int dial = 0;
  if (f.empty() || !decimal(f[0], dial)) return;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    state.dial_state = dial;
    if (dial == 0) state.connect_time = 0;
    else if (state.connect_time == 0) state.connect_time = platform::realtime_ms() / 1000;
  }
  set_g4_led(dial != 0 ? 1 : 0);
  if (dial != 0) return;
  // The data link is down: dial again and let the DHCP client start over.
  g4_dial();
  std::string ifname = config_text(box_cfg().g4_ifname);
  stop_udhcpc(ifname);
  start_udhcpc(ifname);
}

void on_hcsq(const std::string& line) {
  std::vector<std::string> f = fields_after(line, std::strlen(hcsq_prefix));
  std::lock_guard<std::mutex> lock(state_mutex);
  if (f.size() >= 1) state.mode = f[0];
  int signal = 0;
  if (f.size() >= 2 && decimal(f[1], signal)) state.signal = signal;
}

void on_cme_error(const std::string& line) {
  std::vector<std::string> f = fields_after(line, std::strlen(cme_error_prefix));
  int error = 0;
  if (f.empty() || !decimal(f[0], error)) return;
  std::lock_guard<std::mutex> lock(state_mutex);
  state.last_error = error;
}

void get_g4_status(std::string& mode, int& signal, int& dial_state, int64_t& online_seconds, int& last_error) {
  std::lock_guard<std::mutex> lock(state_mutex);
  if (!state.mode.empty()) mode = state.mode;
  signal = state.signal;
  dial_state = state.dial_state;
  online_seconds = state.connect_time ? platform::realtime_ms() / 1000 - state.connect_time : 0;
  last_error = state.last_error;
}

g4_state g4_state_copy() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return state;
}

std::string get_g4_imei() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return state.imei;
}

bool g4_is_connected() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return state.dial_state == 1;
}

// Start-up's store of the IMEI.
void g4_store_imei(const std::string& imei) {
  std::lock_guard<std::mutex> lock(state_mutex);
  state.imei = imei;
}

void g4_reset_answers() {
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    state = g4_state{};
  }
  std::lock_guard<std::mutex> lock(line_mutex);
  line_buffer.clear();
}
