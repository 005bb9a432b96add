// A web server on a loopback port in this process, with the record at its
// defaults, a login, counters on the device services the setters call, and
// curl as the client.
#pragma once
#include "core/config/config.h"
#include "servers/web/web_manager.h"
#include "tests/support/host_fixture.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct curl_result {
  int status = 0;  // HTTP status, 0 when curl failed
  std::string body;
};

// How often each device service was asked for.
struct device_calls {
  int apply_time_zone = 0;
  int start_ntp = 0;
  int stop_wifi = 0;
  int start_wifi = 0;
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
