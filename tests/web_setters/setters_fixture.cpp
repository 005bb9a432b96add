// Shared set-up of the setter tests.
#include "tests/web_setters/setters_fixture.h"

#include "capture/capture_control.h"
#include "servers/device_queries.h"
#include "servers/net/tcp_service.h"
#include "tests/support/process.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

device_calls setters_fixture::calls;

void setters_fixture::reset_record() {
  {
    config_lock guard(config_mutex());
    config_set_defaults();
    config_validate();
    box_cfg().html_username = "admin";
    box_cfg().html_password = "pw";
    box_cfg().http_no_auth = 0;
  }
  ::unlink(real("/box/box.ini").c_str());
  calls = device_calls{};
  capture_running = true;
}

void setters_fixture::SetUp() {
  host_fixture::SetUp();
  {
    config_lock guard(config_mutex());
    saved_box_ = box_cfg();
    saved_group_ = group_cfg();
  }
  reset_record();
  server_device_hooks hooks;
  hooks.apply_time_zone = [] { ++calls.apply_time_zone; };
  hooks.start_ntp = [] { ++calls.start_ntp; };
  hooks.stop_wifi_services = [] { ++calls.stop_wifi; };
  hooks.start_wifi = [] { ++calls.start_wifi; };
  install_server_device_hooks(hooks);
  set_listen_address("127.0.0.1");
  port = free_tcp_port();
  manager = std::make_unique<web_manager>();
  ASSERT_EQ(manager->start(unsigned(port), 0, 0, 0), 0);
}

void setters_fixture::TearDown() {
  manager.reset();
  set_listen_address("");
  reset_server_device_hooks();
  capture_running = false;
  {
    config_lock guard(config_mutex());
    box_cfg() = saved_box_;
    group_cfg() = saved_group_;
  }
  host_fixture::TearDown();
}

curl_result setters_fixture::curl(const std::string& target, const std::vector<std::string>& options, bool login) {
  std::string body_file = root_ + "/curl-body";
  ::unlink(body_file.c_str());
  std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "10", "-o", body_file, "-w", "%{http_code}"};
  if (login) argv.insert(argv.end(), {"-u", "admin:pw"});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  std::string out;
  run_and_capture(argv, out, 20);
  curl_result r;
  std::ifstream in(body_file);
  std::stringstream ss;
  ss << in.rdbuf();
  r.body = ss.str();
  size_t digits = out.find_last_not_of("0123456789");
  r.status = std::atoi(out.c_str() + (digits == std::string::npos ? 0 : digits + 1));
  return r;
}

curl_result setters_fixture::post(const std::string& path, const std::string& body,
                                  const std::vector<std::string>& options) {
  std::vector<std::string> all{"--data-binary", body, "-H", "Content-Type: application/x-www-form-urlencoded"};
  all.insert(all.end(), options.begin(), options.end());
  return curl(path, all);
}

std::string setters_fixture::ini_text() const {
  std::ifstream in(real("/box/box.ini"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string setters_fixture::ini(const std::string& key) const {
  std::istringstream lines(ini_text());
  std::string line;
  while (std::getline(lines, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0) return line.substr(key.size() + 1);
  return "<none>";
}

std::string setters_fixture::element(const std::string& getter, const std::string& name) {
  std::string body = curl(getter).body;
  std::string open = "<" + name + ">", close = "</" + name + ">";
  size_t at = body.find(open);
  if (at == std::string::npos) return "<none>";
  at += open.size();
  return body.substr(at, body.find(close, at) - at);
}
