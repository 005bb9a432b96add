// A web server on a loopback port in this process, with the record at its
// defaults, a login, counters on the device services the setters call, and
// curl as the client; or the whole process under a root of its own.
#pragma once
#include "core/config/config.h"
#include "servers/web/web_manager.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct curl_result {
  int status = 0;  // HTTP status, 0 when curl failed
  std::string body;
};

// How often each device service was asked for: counted on the web server's
// thread, read and cleared by the test's.
struct device_calls {
  std::atomic<int> apply_time_zone{0};
  std::atomic<int> start_ntp{0};
  std::atomic<int> stop_wifi{0};
  std::atomic<int> start_wifi{0};
  void clear() {
    apply_time_zone = 0;
    start_ntp = 0;
    stop_wifi = 0;
    start_wifi = 0;
  }
};

class setters_fixture : public host_fixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A request with the login (Basic, user "admin", password "pw"); extra
  // options go before the URL.
  curl_result curl(const std::string& target, const std::vector<std::string>& options = {}, bool login = true);
  // A form POST of the given body with the login.
  curl_result post(const std::string& path, const std::string& body, const std::vector<std::string>& options = {});

  // The value of a key in the saved /box/box.ini; "<none>" when absent.
  std::string ini(const std::string& key) const;
  std::string ini_text() const;
  // The text of the first element named name in a getter's reply.
  std::string element(const std::string& getter, const std::string& name);

  // Back to the defaults with the login, no saved file, no device calls and a
  // running capture loop.
  void reset_record();

  // The record as box.ini text, and saved now.
  std::string record_text();
  void save_now();

  // Changes the record as the box would have it before a request.
  template <class F>
  void with_record(F change) {
    config_lock guard(config_mutex());
    change(box_cfg(), group_cfg());
  }

  int port = 0;
  std::unique_ptr<web_manager> manager;
  static device_calls calls;

 private:
  box_config saved_box_;
  group_config saved_group_;
};

// The whole encoderd process in host mode under a fresh root, its web API on
// a loopback port with the login admin/pw; its output is shown when a test
// fails.
class box_process_fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the process on the emulated input with these box.ini lines after
  // the ports and the login, its RTSP server on rtsp_port; true once it runs
  // the live input.
  bool start_box(const std::string& input, const std::string& ini_lines, int rtsp_port);
  // How many encoding cycles the process has begun.
  size_t cycles() const;
  // A request with the login, a form POST when form is given; the reply.
  std::string request(const std::string& target, const std::string& form = "");
  // The text of a file below the root; empty when it is missing.
  std::string file(const std::string& path) const;

  std::string root_;
  int http_ = 0;
  child_process proc_;
};
