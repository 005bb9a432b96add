// The 4G modem's bring-up and the commands the firmware sends it.
#include "device/radio/g4_modem.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/log.h"
#include "device/net/wired_network.h"
#include "device/panel/panel_leds.h"
#include "device/radio/g4_internal.h"
#include "device/radio/radio_values.h"
#include "device/radio/serial_ports.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/serial_port.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <termios.h>

namespace {

const char at_port[] = "/dev/ttyUSB0";
const char context_port[] = "/dev/ttyUSB2";

// How long start-up waits for an answer of the modem: a silent or wedged
// modem must not hold start-up (and the main loop behind it) for ever.
constexpr int64_t imei_wait_ms = 2000;
constexpr int64_t context_wait_ms = 2000;

std::mutex imei_mutex;
bool imei_read = false;
std::string imei_text;

enum class read_end { done, failed, timed_out };

// Reads single bytes into take() until it returns true, the port fails or
// the time limit (on the firmware's clock) has passed.
template <typename F>
read_end read_bytes(int fd, int64_t limit_ms, F&& take) {
  const int64_t deadline = platform::monotonic_ms() + limit_ms;
  for (;;) {
    int64_t left = deadline - platform::monotonic_ms();
    if (left <= 0) return read_end::timed_out;
    uint8_t byte = 0;
    int r = platform::serial_read_byte(fd, byte, int(std::min<int64_t>(left, 50)));
    if (r < 0) return read_end::failed;
    if (r == 1 && take(byte)) return read_end::done;
  }
}

// A port opened for one question: the line settings, and nothing left over
// from an earlier answer that could be taken for this one.
void prepare_port(int fd) {
  stty_apply(fd, "115200 raw");
  ::tcflush(fd, TCIFLUSH);
}

void run_logged(const std::string& command) {
  log_info("%s", command.c_str());
  platform::run_command(command);
}

}  // namespace

std::string g4_read_imei() {
  int fd = platform::serial_open(at_port);
  if (fd < 0) {
    log_error("open %s failed", at_port);
    return {};
  }
  prepare_port(fd);
  static const char command[] = "AT+GSN\r\n";
  platform::serial_write(fd, command, sizeof command - 1);
  // The IMEI is the first run of more than 7 digits; echoes, line ends and
  // "OK" around it are skipped.
  std::string digits;
  read_end end = read_bytes(fd, imei_wait_ms, [&](uint8_t b) {
    if (std::isdigit(b)) {
      digits.push_back(char(b));
      return false;
    }
    if (digits.size() > 7) return true;
    digits.clear();
    return false;
  });
  platform::serial_close(fd);
  if (end == read_end::timed_out) {
    log_error("no IMEI from %s in time", at_port);
    if (digits.size() <= 7) digits.clear();
  }
  return digits;
}

void g4_set_apn(const std::string& apn) {
  if (!at_value_ok(apn)) {
    log_error("4G APN not valid, contexts left as they are");
    return;
  }
  for (int context = 0; context < 3; ++context) {
    int fd = platform::serial_open(context_port);
    if (fd < 0) {
      log_error("open %s failed", context_port);
      return;
    }
    prepare_port(fd);
    std::string command = "AT+CGDCONT=" + std::to_string(context) + ",\"IP\",\"" + apn + "\"\r\n";
    platform::serial_write(fd, command.data(), command.size());
    log_info("%s", command.c_str());
    read_end end = read_bytes(fd, context_wait_ms, [](uint8_t b) { return b == '\n'; });
    platform::serial_close(fd);
    if (end == read_end::timed_out) {
      log_error("no answer from %s in time, APN set-up ends", context_port);
      return;
    }
  }
}

void g4_dial() {
  const box_config& b = box_cfg();
  if (!b.g4_enable) return;
  std::string apn = config_text(b.g4_apn), user = config_text(b.g4_username), password = config_text(b.g4_password);
  std::string command = "AT^NDISDUP=1,1", shown = command;
  if (!apn.empty() && !user.empty() && !password.empty()) {
    if (at_value_ok(apn) && at_value_ok(user) && at_value_ok(password)) {
      std::string tail = "," + std::to_string(int32_t(b.g4_auth_type));
      command += ",\"" + apn + "\",\"" + user + "\",\"" + password + "\"" + tail;
      shown += ",\"" + apn + "\",\"" + user + "\",\"***\"" + tail;
    } else {
      log_error("4G dial-up login not valid, dialling without it");
    }
  }
  command += "\r\n";
  shown += "\r\n";
  // The password never reaches the log.
  log_info("%s", shown.c_str());
  modem_write(command.data(), command.size());
}

void g4_query_signal() {
  if (!box_cfg().g4_enable) return;
  static const char command[] = "AT^HCSQ?\r\n";
  modem_write(command, sizeof command - 1);
}

void g4_query_dial_state() {
  if (!box_cfg().g4_enable) return;
  static const char command[] = "AT^NDISSTATQRY?\r\n";
  modem_write(command, sizeof command - 1);
}

void start_g4() {
  set_g4_led(0);
  const box_config& b = box_cfg();
  if (!b.g4_dev_exist || !b.g4_enable) return;
  std::string imei;
  {
    std::lock_guard<std::mutex> lock(imei_mutex);
    if (!imei_read) {
      imei_text = g4_read_imei();
      imei_read = true;
    }
    imei = imei_text;
  }
  log_info("imei:%s", imei.c_str());
  g4_store_imei(imei);
  std::string apn = config_text(b.g4_apn);
  if (!apn.empty()) g4_set_apn(apn);
  open_modem_tty();
  g4_dial();
  std::string ifname = config_text(b.g4_ifname);
  if (is_interface_name(ifname)) run_logged("ifconfig " + ifname + " up");
  start_udhcpc(ifname);
}

void g4_reset() {
  {
    std::lock_guard<std::mutex> lock(imei_mutex);
    imei_read = false;
    imei_text.clear();
  }
  g4_reset_answers();
}
