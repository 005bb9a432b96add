// Strict commands: what the emulated platform serves, what needs no answer,
// and that anything else fails the test that ran it.
#include "platform/command_runner.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/emulator/emu_driver.h"
#include "platform/paths.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>

namespace {

class strict_commands_test : public host_fixture {};

TEST_F(strict_commands_test, an_unserved_command_fails_the_test) {
  // Programs the box has but the emulated platform does not serve, among them
  // ones it must serve before a caller may rely on them.
  for (const char* command : {"frobnicate --now", "kill -HUP 1234", "top -n 1", "dhclient eth0", "iwconfig wlan0",
                              "echo 1 > /tmp/flag", "/tmp/whip -u x"}) {
    SCOPED_TRACE(command);
    int status = 0;
    EXPECT_NONFATAL_FAILURE(status = platform::run_command(command), "command without a host-mode rule");
    EXPECT_EQ(status, -1);
  }
}

TEST_F(strict_commands_test, test_encode_is_served_or_fails) {
  platform::remove_command_rule("test_encode");
  EXPECT_NONFATAL_FAILURE(platform::run_command("/usr/local/bin/test_encode -S 0 -e"), "without a host-mode rule");
  emu::install_command_rules();
  // Served: the emulated encoder refuses a stream that was never configured.
  emu::driver::instance().reset();
  std::string out;
  EXPECT_EQ(platform::run_command_output("/usr/local/bin/test_encode -S 0 -e", out), 1);
  EXPECT_NE(out.find("not configured"), std::string::npos) << out;
}

TEST_F(strict_commands_test, commands_that_need_no_answer_are_journaled) {
  for (const char* command : {"reboot", "date -s 2022.03.22-22:22:22", "hwclock -w --utc", "sync",
                              "ifconfig eth0 192.168.1.2", "echo 1 > /proc/sys/vm/drop_caches"})
    EXPECT_EQ(platform::run_command(command), 0) << command;
  EXPECT_EQ(journal().size(), 6u);
}

}  // namespace

namespace {

class gpio_test : public host_fixture {};

TEST_F(gpio_test, amba_debug_drives_lines_and_inputs_read_from_their_value_files) {
  emu::gpio_reset();
  EXPECT_EQ(emu::gpio_output(50), -1);
  EXPECT_EQ(platform::run_command("/usr/local/bin/amba_debug -g 50 -d 0x1"), 0);
  EXPECT_EQ(emu::gpio_output(50), 1);
  EXPECT_EQ(platform::run_command("/usr/local/bin/amba_debug -g 5 -d 0x0"), 0);
  EXPECT_EQ(emu::gpio_output(5), 0);
  EXPECT_EQ(emu::control("gpio 50"), "ok gpio 50 output 1");
  // A malformed line drives nothing.
  EXPECT_NE(platform::run_command("/usr/local/bin/amba_debug -g x -d 1"), 0);
  EXPECT_EQ(emu::control("gpio 51 0"), "ok gpio 51 input 0");
  std::ifstream in(platform::box_path("/sys/class/gpio/gpio51/value"));
  int value = -1;
  in >> value;
  EXPECT_EQ(value, 0);
  EXPECT_EQ(emu::control("gpio nine").substr(0, 5), "error");
}

}  // namespace
