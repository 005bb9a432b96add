// A host fixture whose tests change the settings freely: the record is saved
// before each test and put back after it.
#pragma once
#include "core/config/config.h"
#include "tests/support/host_fixture.h"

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
