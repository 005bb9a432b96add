// The same box.ini gives the same identity on every machine: the defaults
// read the emulated board's interfaces, never the machine's own.
#include "device/device_services.h"
#include "tests/device_net/net_fixture.h"

#include <functional>

namespace {

using box_identity = net_fixture;

// Loads one and the same box.ini on several emulated boards and compares the identity that
// results. Each round writes the file, sets up the interfaces, installs the device facts and then
// loads the configuration; the facts must follow the interfaces because they are drawn from them.
// The identities are collected first and compared with the first one at the end.
struct identity {
  std::string mac, hostname, essid;
  uint32_t device_number;
  bool operator==(const identity& o) const {
    return mac == o.mac && hostname == o.hostname && essid == o.essid && device_number == o.device_number;
  }
};

// Copies the fields while holding the configuration lock, so a snapshot stays as it was when the
// next round loads again.
identity current_identity() {
  config_lock lock(config_mutex());
  const box_config& b = box_cfg();
  return identity{b.mac, b.hostname, b.wifi_hostap_essid, b.device_number};
}

TEST_F(box_identity, defaults_do_not_depend_on_the_interfaces) {
  struct row {
    const char* name;
    // A function, so that each board is set up only when its round comes, after the reset of the
    // one before.
    std::function<void()> board;
    uint32_t wifi;
  } rows[] = {
      {"built-in board (this machine's own interfaces unseen)", [] {}, 0},
      {"board with Wi-Fi", [this] { emulate("wlan0 mac=02:aa:00:00:00:01"); }, 1},
      {"other Wi-Fi card and eth0 MAC",
       [this] {
         emulate("wlan0 mac=02:bb:00:00:00:02");
         emulate("eth0 mac=02:cc:00:00:00:03 ip=10.0.0.2 netmask=255.0.0.0");
       },
       1},
      {"no interfaces at all", [this] { ASSERT_EQ(emu::control("net del eth0").compare(0, 3, "ok "), 0); }, 0},
  };
  std::vector<identity> seen;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The same box.ini on each machine (the load saves it back whole).
    put_file("/box/box.ini", "hostname:Studio-A\nip:192.168.5.5\n");
    r.board();
    install_device_facts();
    config_load();
    seen.push_back(current_identity());
    EXPECT_EQ(box_cfg().wifi_dev_exist, r.wifi);
    EXPECT_EQ(box_cfg().wifi_enable, r.wifi);
    // Brings the built-in board back, so cards added or removed in one round do not reach the
    // next.
    emu::reset_net_interfaces();
  }
  for (const auto& id : seen) EXPECT_TRUE(id == seen[0]) << id.mac << " " << id.hostname << " " << id.device_number;
  EXPECT_EQ(seen[0].hostname, "Studio-A");
  EXPECT_EQ(seen[0].mac, "00:08:08:0a:1b:66");
}

TEST_F(box_identity, wifi_mac_is_the_emulated_cards) {
  emulate("wlan0 mac=02:aa:bb:cc:dd:ee");
  install_device_facts();
  config_set_defaults();
  EXPECT_EQ(box_cfg().wifi_dev_exist, 1u);
  // The address is stored in capitals although the card was given in small letters.
  EXPECT_EQ(box_cfg().wifi_mac, "02:AA:BB:CC:DD:EE");
}

}  // namespace
