// A host root and a reset configuration record for each configuration test.
#pragma once
#include "core/config/config.h"
#include "core/config/config_keys.h"
#include "core/config/device_facts.h"
#include "core/file_util.h"
#include "platform/paths.h"
#include "tests/support/host_fixture.h"

#include <cstring>
#include <set>
#include <string>

class config_fixture : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    use_device(nullptr);
    for (auto& list : box_cfg().tty_cmd) list.clear();
    config_set_defaults();
  }
  void TearDown() override {
    reset_config_device_facts();
    host_fixture::TearDown();
  }

  // A device identifier (or none) and no Wi-Fi interface.
  void use_device(const uint8_t* id) {
    config_device_facts f;
    if (id) {
      uint8_t copy[8];
      std::memcpy(copy, id, 8);
      f.read_device_id = [copy](uint8_t out[8]) {
        std::memcpy(out, copy, 8);
        return true;
      };
    } else {
      f.read_device_id = [](uint8_t*) { return false; };
    }
    f.get_if_mac_text = [](const std::string&, std::string&) { return false; };
    install_config_device_facts(f);
  }

  void put_file(const std::string& box_path, const std::string& text) {
    std::string path = real(box_path);
    platform::make_parent_dirs(path);
    ASSERT_TRUE(write_whole_file(path, text));
  }
  std::string file(const std::string& box_path) const { return read_whole_file(real(box_path)); }
};
