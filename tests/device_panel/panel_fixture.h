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

  std::vector<std::string> commands_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : journal())
      if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
  }

  void put_file(const std::string& box_path, const std::string& text) {
    std::string path = real(box_path);
    platform::make_parent_dirs(path);
    ASSERT_TRUE(write_whole_file(path, text));
  }
  std::string file(const std::string& box_path) const { return read_whole_file(real(box_path)); }
};
