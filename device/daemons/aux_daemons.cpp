// Keep-alive of the reverse-proxy client and the serial bridge.
#include "device/daemons/aux_daemons.h"

#include "core/client_text.h"
#include "core/config/config.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/validate.h"
#include "platform/command_runner.h"
#include "platform/paths.h"

#include <cstdio>

namespace {

// Keeps two helper programs alive: each check looks for its program in the process list and, if it
// is absent, runs killall and then a fresh start. The frpc path copies the relay settings, checks
// them, fills the template and writes the ini file before the command runs. The remserial path
// builds its command line from the settings by mode. Both commands end in "&", so the shell does
// not wait for the program.
void replace_first(std::string& text, const std::string& placeholder, const std::string& value) {
  size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

bool token_fits(const std::string& token) {
  // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, are not taken for control
  // characters.
  for (unsigned char c : token) {
    // One ini line: no control characters, no quotes or escapes the format
    // would read as syntax.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

}  // namespace

bool program_running(const std::string& name) {
  std::string out;
  // The name is pasted into a shell command, so it must be a fixed word; the last grep drops the
  // first one's own line from the list.
  read_command_output("ps | grep '" + name + "' | grep -v 'grep'", out);
  return out.size() > 20;
}

// The reasons do not quote the values, so write_frpc_ini can log them without showing the token.
std::string frpc_settings_problem(const std::string& server_addr, unsigned server_port, unsigned remote_port,
                                  const std::string& token) {
  if (!is_valid_host(server_addr)) return "relay server address is not a host name or address";
  if (server_port == 0 || server_port > 65535) return "relay server port is out of range";
  if (remote_port == 0 || remote_port > 65535) return "relay remote port is out of range";
  if (!token_fits(token)) return "relay token holds a line break, quote or control character";
  return "";
}

bool write_frpc_ini() {
  std::string addr, token;
  unsigned server_port, remote_port;
  {
    // Held only while the settings are copied; the checks and file work below run without it.
    config_lock lock(config_mutex());
    const box_config& b = box_cfg();
    addr = b.frp_server_addr;
    token = b.frp_token;
    server_port = b.frp_server_port;
    remote_port = b.frp_remote_port;
  }
  std::string problem = frpc_settings_problem(addr, server_port, remote_port, token);
  if (!problem.empty()) {
    log_error("frpc: %s, /tmp/frpc.ini not written", problem.c_str());
    return false;
  }
  std::string text = read_whole_file(platform::box_path("/tmp/frpc.txt"));
  char number[16];
  replace_first(text, "%%frp_server_addr%%", addr);
  std::snprintf(number, sizeof number, "%u", server_port);
  replace_first(text, "%%frp_server_port%%", number);
  std::snprintf(number, sizeof number, "%u", remote_port);
  replace_first(text, "%%frp_remote_port%%", number);
  // Filled last, so that a token holding another placeholder's text is not itself changed.
  replace_first(text, "%%frp_token%%", token);
  std::string path = platform::box_path("/tmp/frpc.ini");
  platform::make_parent_dirs(path);
  return write_file_atomic(path, text, 0600);  // holds the relay token
}

void start_frpc() {
  // A refused setting or a failed write ends here, so frpc is not started on an older ini file.
  if (!write_frpc_ini()) return;
  const char* command = "/tmp/frpc -c /tmp/frpc.ini &";
  log_info("%s", command);
  platform::run_command(command);
}

void check_frpc() {
  if (!box_cfg().frp_enable) return;
  if (program_running("frpc")) return;
  platform::run_command("killall frpc");
  start_frpc();
}

void start_remserial() {
  int mode = box_cfg().remserial_server_mode;
  int port = int(box_cfg().remserial_tcp_port);
  int baud = int(box_cfg().remserial_baudrate);
  std::string remote = config_text(box_cfg().remserial_remote_server);
  char command[512];
  // An empty remote server selects the form without -r whatever the mode, so mode 0 with no server
  // runs like mode 1.
  if (mode == 1 || remote.empty()) {
    std::snprintf(command, sizeof command, "./remserial -p %d -s \"%d raw\" /dev/ttyS2 &", port, baud);
  } else if (mode == 0) {
    // The remote host reaches a shell command line: a host name or address only.
    if (!is_valid_host(remote)) {
      log_error("remserial: remote server \"%s\" is not a host name or address", client_text_for_log(remote).c_str());
      return;
    }
    // is_valid_host allows at most 253 characters, so the longest command fits in the 512 bytes.
    std::snprintf(command, sizeof command, "./remserial -r %s -p %d -s \"%d raw\" /dev/ttyS2 &", remote.c_str(),
                  port, baud);
  } else {
    return;
  }
  log_info("%s", command);
  platform::run_command(command);
}

void check_remserial() {
  if (box_cfg().remserial_server_mode == -1) return;
  if (program_running("remserial")) return;
  platform::run_command("killall remserial");
  start_remserial();
}
