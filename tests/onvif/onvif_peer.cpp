// The npm ONVIF clients for the tests.
#include "tests/onvif/onvif_peer.h"

#include "tests/support/process.h"

#include <string>

namespace {

// Runs npm ONVIF clients as child processes and hands their printed output back as text. The
// clients live in a directory beside the encoderd binary: a binary /b/encoderd gives
// /b/onvif-client. Installation has to succeed before a run can find its packages there. The run
// functions build a node command line with the steps at its end, and client_step_line then picks
// one step's line out of the returned text.
std::string client_dir() {
  std::string binary = ENCODERD_BINARY;
  return binary.substr(0, binary.rfind('/')) + "/onvif-client";
}

}  // namespace

// A nonzero exit of the install script gives false, with whatever the script printed left in why.
bool install_onvif_client(std::string& why) {
  why.clear();
  int rc = run_and_capture({"sh", std::string(ENCODERD_SOURCE_DIR) + "/tests/onvif/install_onvif_client.sh",
                            client_dir()},
                           why, 300);
  return rc == 0;
}

std::string run_onvif_client(const std::string& host, int port, const std::string& user,
                             const std::string& password, const std::vector<std::string>& steps, int timeout_s) {
  // The port becomes text so that both overloads share one command line; a bare number has no
  // "https:" in front.
  return run_onvif_client(host, std::to_string(port), user, password, steps, timeout_s);
}

std::string run_onvif_client(const std::string& host, const std::string& port, const std::string& user,
                             const std::string& password, const std::vector<std::string>& steps, int timeout_s) {
  std::vector<std::string> argv{"node", std::string(ENCODERD_SOURCE_DIR) + "/tests/onvif/onvif_client.js",
                                client_dir(), host, port, user, password};
  argv.insert(argv.end(), steps.begin(), steps.end());
  std::string out;
  // The exit code is dropped: a client that fails shows up as step lines that are missing or carry
  // an error.
  run_and_capture(argv, out, timeout_s);
  return out;
}

std::string run_node_onvif_client(const std::string& xaddr, const std::string& user, const std::string& password,
                                  const std::vector<std::string>& steps, int timeout_s) {
  std::vector<std::string> argv{"node", std::string(ENCODERD_SOURCE_DIR) + "/tests/onvif/node_onvif_client.js",
                                client_dir(), xaddr, user, password};
  argv.insert(argv.end(), steps.begin(), steps.end());
  std::string out;
  run_and_capture(argv, out, timeout_s);
  return out;
}

std::string run_onvif_nvt_client(const std::string& host, int port, const std::string& user,
                                 const std::string& password, const std::vector<std::string>& steps, int timeout_s) {
  std::vector<std::string> argv{"node", std::string(ENCODERD_SOURCE_DIR) + "/tests/onvif/onvif_nvt_client.js",
                                client_dir(), host, std::to_string(port), user, password};
  argv.insert(argv.end(), steps.begin(), steps.end());
  std::string out;
  run_and_capture(argv, out, timeout_s);
  return out;
}

std::string client_step_line(const std::string& output, const std::string& step) {
  // The closing quote is part of the key, so "set" does not match the line of "set_time".
  std::string key = "{\"step\":\"" + step + "\"";
  size_t at = output.find(key);
  if (at == std::string::npos) return std::string();
  // Without a final newline find gives npos, and substr then stops at the end of the output.
  return output.substr(at, output.find('\n', at) - at);
}
