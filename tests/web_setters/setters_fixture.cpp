// Shared set-up of the setter tests.
#include "tests/web_setters/setters_fixture.h"

#include "capture/capture_control.h"
#include "core/config/config_io.h"
#include "servers/device_queries.h"
#include "servers/net/tcp_service.h"
#include "tests/support/process.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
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
  calls.clear();
  capture_running = true;
}

std::string setters_fixture::record_text() {
  config_lock guard(config_mutex());
  return config_ini_text();
}

void setters_fixture::save_now() { ASSERT_TRUE(config_save()); }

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

void box_process_fixture::SetUp() {
  std::string tag = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
  root_ = make_temp_dir(tag);
  http_ = free_tcp_port();
  ::mkdir((root_ + "/box").c_str(), 0755);
  ::mkdir((root_ + "/run").c_str(), 0755);
}

void box_process_fixture::TearDown() {
  proc_.stop();
  if (HasFailure()) {
    std::cerr << "--- encoderd output ---\n" << proc_.output_for_a_failure() << "\n";
  } else {
    remove_box_root(root_);
  }
}

bool box_process_fixture::start_box(const std::string& input, const std::string& ini_lines, int rtsp_port) {
  std::ofstream(root_ + "/run/emu_input") << input << "\n";
  std::ofstream(root_ + "/box/box.ini") << "p_http_port:" << http_ << "\n"
                                        << "http_port:" << free_tcp_port() << "\n"
                                        << "rtsp_port:" << free_tcp_port() << "\n"
                                        << "https_enable:0\n"
                                           "html_username:admin\n"
                                           "html_password:pw\n"
                                        << ini_lines;
  if (!proc_.start({ENCODERD_BINARY, "-t", std::to_string(rtsp_port), "-w", "0"}, {"ENCODERD_ROOT=" + root_},
                   root_ + ".out"))
    return false;
  // The box starts on the no-signal picture and switches to the live input
  // in its second cycle.
  for (int waited = 0; cycles() < 2; waited += 100) {
    if (waited > 180000 || !proc_.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

size_t box_process_fixture::cycles() const { return box_cycles_begun(proc_.output()); }

std::string box_process_fixture::request(const std::string& target, const std::string& form) {
  std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "20", "-u", "admin:pw"};
  if (!form.empty()) argv.insert(argv.end(), {"--data", form});
  argv.push_back("http://127.0.0.1:" + std::to_string(http_) + target);
  std::string out;
  run_and_capture(argv, out, 30);
  return out;
}

std::string box_process_fixture::file(const std::string& path) const {
  std::ifstream in(root_ + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
