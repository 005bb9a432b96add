// A whole host-mode run with DHCP on the wired side: start-up brings eth0 up
// and starts the DHCP client, the timer thread's lease poll applies the
// emulated server's lease, and a new lease handed out through the board's
// control socket reaches the interface, the default route and the resolver
// file of the box, never the machine.
#include "core/file_util.h"
#include "tests/support/host_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

class network_run : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_dir("net-run"); }
  void TearDown() override {
    if (!HasFailure()) remove_box_root(root_);
  }

  // Polls a file under the root until it holds text (no timing asserted:
  // the limit only ends a run that went wrong).
  bool wait_for_text(const std::string& box_path, const std::string& text, int seconds = 40) const {
    for (int i = 0; i < seconds * 10; ++i) {
      if (read_whole_file(root_ + box_path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string control(const std::string& line) const { return emu_socket_request(root_, line); }

  std::string root_;
};

TEST_F(network_run, dhcp_lease_is_followed_by_the_running_box) {
  ::mkdir((root_ + "/box").c_str(), 0755);
  std::ofstream(root_ + "/box/box.ini") << "p_http_port:" << free_tcp_port() << "\nhttp_port:" << free_tcp_port()
                                        << "\nrtsp_port:" << free_tcp_port() << "\nhttps_port:" << free_tcp_port()
                                        << "\ndhcp_enable:1\nhostname:Studio_A;1\n"
                                           "g0_s0_venc_codec:96\ng0_s0_venc_width_height_same_as_input:0\n"
                                           "g0_s0_venc_prefer_width:640\ng0_s0_venc_prefer_height:360\n";
  child_process box;
  ASSERT_TRUE(box.start({ENCODERD_BINARY, "-t", std::to_string(free_tcp_port()), "-s", std::to_string(free_tcp_port()),
                         "-w", "0"},
                        {"ENCODERD_ROOT=" + root_}, root_ + ".out"));

  // Start-up: static address first, then the client with the sanitised name.
  ASSERT_TRUE(wait_for_text("/commands.log", "udhcpc -i eth0 -s /tmp/udhcpc.script -p /tmp/pid_eth0 "
                                             "-x hostname:StudioA1 &\n"))
      << read_whole_file(root_ + "/commands.log") << box.output();
  std::string log = read_whole_file(root_ + "/commands.log");
  EXPECT_LT(log.find("ifconfig eth0 192.168.1.168 netmask 255.255.255.0\n"), log.find("udhcpc -i eth0"));
  EXPECT_TRUE(wait_for_text("/commands.log", "hostname StudioA1\n")) << read_whole_file(root_ + "/commands.log");

  // The timer's lease poll puts the emulated server's lease on eth0.
  EXPECT_TRUE(wait_for_text("/commands.log", "ifconfig eth0 192.168.1.23 netmask 255.255.255.0\n"))
      << read_whole_file(root_ + "/commands.log");
  EXPECT_TRUE(wait_for_text("/etc/resolv.conf", "nameserver 192.168.1.1\n"));

  // The server hands out another lease; the next polls follow it.
  EXPECT_EQ(control("net lease eth0 192.168.9.9 255.255.255.0 192.168.9.1 192.168.9.53"),
            "ok lease eth0 192.168.9.9");
  EXPECT_TRUE(wait_for_text("/commands.log", "ifconfig eth0 192.168.9.9 netmask 255.255.255.0\n"))
      << read_whole_file(root_ + "/commands.log");
  EXPECT_TRUE(wait_for_text("/commands.log", "route add default gw 192.168.9.1 dev eth0\n"));
  EXPECT_TRUE(wait_for_text("/etc/resolv.conf", "nameserver 192.168.9.53\n"));
  EXPECT_EQ(read_whole_file(root_ + "/etc/resolv.conf"), "nameserver 192.168.9.53\n");

  // No Wi-Fi on the emulated board: wpa_cli is never asked.
  EXPECT_EQ(read_whole_file(root_ + "/commands.log").find("wpa_cli"), std::string::npos);
  box.stop();
}

}  // namespace
