// A host root with the emulated panel, GPIO and ping, a default configuration
// and fresh panel, LED and probe state for each test.
#pragma once
#include "core/config/config.h"
#include "core/config/device_facts.h"
#include "core/file_util.h"
#include "device/net/lease_tracker.h"
#include "device/panel/front_panel.h"
#include "device/panel/panel_leds.h"
#include "device/panel/panel_sources.h"
#include "device/probe/ping_status.h"
#include "platform/command_runner.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_panel.h"
#include "platform/host/emulator/emu_ping.h"
#include "platform/paths.h"
#include "tests/support/host_fixture.h"

#include <string>
#include <vector>

class panel_fixture : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    reset_config_device_facts();
    config_set_defaults();
    reset_front_panel();
    reset_panel_leds();
    reset_ping_status();
    reset_lease_tracker();
    set_panel_sources({});
    emu::panel_reset();
    emu::ping_reset();
    emu::gpio_reset();
    platform::clear_command_journal();
  }
  void TearDown() override {
    reset_front_panel();
    reset_ping_status();
    set_panel_sources({});
    emu::panel_reset();
    emu::ping_reset();
    host_fixture::TearDown();
  }

  // The pages a display received, one entry per full page written (its
  // lines joined with '|').
  static std::vector<std::string> drawn(const std::string& device) {
    std::vector<std::string> pages;
    int lines = emu::oled_lines(device);
    std::string page;
    for (const auto& w : emu::oled_writes()) {
      if (w.device != device) continue;
      page += (w.line == 1 ? "" : "|") + w.text;
      if (w.line == lines) {
        pages.push_back(page);
        page.clear();
      }
    }
    return pages;
  }

  using host_fixture::commands_starting;
  std::vector<std::string> commands_starting(const std::string& prefix) const {
    return commands_starting(std::vector<std::string>{prefix});
  }

};
