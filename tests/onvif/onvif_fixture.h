// A host fixture whose tests change the settings freely: the record is saved
// before each test and put back after it; and one with the ONVIF paths on
// the box's web server behind its login.
#pragma once
#include "core/config/config.h"
#include "servers/web/http_service.h"
#include "servers/web/onvif_service.h"
#include "tests/support/host_fixture.h"
#include "tests/web/web_fixture.h"

#include <string>

class onvif_fixture : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    saved_box_ = box_cfg();
    saved_group_ = group_cfg();
  }
  void TearDown() override {
    {
      config_lock guard(config_mutex());
      box_cfg() = saved_box_;
      group_cfg() = saved_group_;
    }
    host_fixture::TearDown();
  }

 private:
  box_config saved_box_;
  group_config saved_group_;
};

// The ONVIF paths on a web server that one connection of a recording service
// talks to, with the web login admin/pw, ONVIF on and the host name studio1.
class onvif_web_fixture : public onvif_fixture {
 protected:
  void SetUp() override {
    onvif_fixture::SetUp();
    {
      config_lock guard(config_mutex());
      box_cfg().html_username = "admin";
      box_cfg().html_password = "pw";
      box_cfg().onvif_enable = 1;
      box_cfg().hostname = "studio1";
    }
    onvif.register_routes(http, &service);
    http.on_accept(id, 80, &service);
  }

  // What the server replies to the request's bytes, arriving on a local
  // address of the box.
  std::string exchange(const std::string& request, const std::string& local_address) {
    varn::shared_buffer chunk;
    chunk.payload->assign(request.data(), request.size());
    chunk.local_address = local_address;
    http.on_data(id, chunk);
    return service.take(id);
  }

  const conn_id id = 300;
  recording_service service;
  http_service http;
  onvif_service onvif;
};
