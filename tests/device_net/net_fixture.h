// A host root with the emulated board's network, a default configuration
// and fresh device-network state for each test.
#pragma once
#include "core/config/config.h"
#include "core/config/device_facts.h"
#include "core/file_util.h"
#include "device/net/lease_tracker.h"
#include "device/net/wifi_status.h"
#include "device/net/wired_network.h"
#include "platform/command_runner.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_net.h"
#include "platform/paths.h"
#include "tests/support/host_fixture.h"

#include <string>
#include <vector>

class net_fixture : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    emu::reset_net_interfaces();
    emu::clear_emulated_processes();
    reset_config_device_facts();
    box_cfg().device_number = 0;
    config_set_defaults();
    reset_lease_tracker();
    clear_wired_guessed_gateway();
    clear_wifi_scan_cache();
    platform::clear_command_journal();
  }
  void TearDown() override {
    emu::reset_net_interfaces();
    emu::clear_emulated_processes();
    host_fixture::TearDown();
  }

  // Journaled commands whose text starts with one of the prefixes.
  std::vector<std::string> commands(const std::vector<std::string>& prefixes = {"ifconfig", "route", "udhcpc",
                                                                                "kill", "hostname", "ntpd"}) const {
    return commands_starting(prefixes);
  }

  void set_text(std::string& field, const std::string& value) { ASSERT_TRUE(config_store_text(field, value)); }

  // Adds (or changes) an emulated interface through the board's control command.
  void emulate(const std::string& words) {
    std::string reply = emu::control("net set " + words);
    ASSERT_EQ(reply.compare(0, 3, "ok "), 0) << reply;
  }
};
