// LAN-search datagrams: the reply a search gets, which datagrams are
// ignored, and which set-address commands change the box.
#include "tests/device_lan/lan_fixture.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Feeds hand-built datagrams to handle_lan_search and checks the outcome, the reply, the settings
// in memory and the calls to the save and apply actions. The base fixture loads a known
// configuration and passes actions that merely count their calls. The derived fixture swaps in a
// manual clock and the default actions, so the tests can look at box.ini and the command journal
// instead. A set-address command has to carry the identity the box reports at that moment, so the
// tests take a reply first and build the command from it.
class lan_search : public lan_fixture {
 protected:
  void SetUp() override {
    lan_fixture::SetUp();
    configure();
  }
  // Also run before each set-address case, because an applied command rewrites ip, netmask and
  // gateway in box_cfg().
  void configure() {
    box_config& b = box_cfg();
    b.device_number = 4711;
    set_text(b.ip, "192.168.0.168");
    set_text(b.netmask, "255.255.255.0");
    set_text(b.gateway, "192.168.0.1");
    // The mixed case is part of the test: the reply must hold the bytes 00 1a 2b 3c 4d 5e
    // whichever case the digits have.
    set_text(b.mac, "00:1a:2B:3c:4D:5e");
    set_text(b.hostname, "Studio-A");
    // The four ports all differ, so a reply that took the wrong pair fails at offsets 36 and 40.
    b.http_port = 8086;
    b.rtsp_port = 8554;
    b.p_http_port = 80;
    b.p_rtsp_port = 554;
  }

  // Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. After a
  // failure the caller still gets r.reply and goes on.
  lan_search_packet reply() {
    auto q = search_datagram();
    lan_search_result r = handle_lan_search(q.data(), q.size(), actions);
    EXPECT_EQ(r.outcome, lan_search_outcome::replied);
    return r.reply;
  }

  // The lambdas hold only this and read the members when called. They can therefore be built
  // before the counters below are initialised, and a test may change save_result afterwards.
  lan_search_actions actions{[this] {
                               ++saves;
                               return save_result;
                             },
                             [this] { ++applies; }};
  int saves = 0;
  int applies = 0;
  // What the save action answers; false plays a failed write.
  bool save_result = true;
};

TEST_F(lan_search, reply_describes_the_box_field_by_field) {
  lan_search_packet p = reply();
  struct field {
    size_t at;
    uint32_t value;
  };
  const field fields[] = {
      {0, 101},
      {4, 4711},
      {8, 2000},
      {12, quad(192, 168, 0, 168)},
      {16, quad(255, 255, 255, 0)},
      {20, quad(192, 168, 0, 1)},
      {24, 0},
      {28, 0},
      {32, 0},
      {36, 8086},
      {40, 8554},  // the second ports, not the primary 80 and 554
  };
  for (const field& f : fields) EXPECT_EQ(get_le32(&p[f.at]), f.value) << "offset " << f.at;
  // An address travels low octet first: 168, 0, 168, 192.
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 16), (std::vector<uint8_t>{168, 0, 168, 192}));
  // Unlike the addresses, the MAC keeps the order of its text: 00 first at offset 44, 5e last at
  // offset 49.
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 44, p.begin() + 50),
            (std::vector<uint8_t>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
  // Six zero bytes fill the gap between the MAC and the name, which starts at offset 56.
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 50, p.begin() + 56), std::vector<uint8_t>(6, 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[56])), "Studio-A");
  // "Studio-A" has 8 characters, so the name ends at 64 and the other 120 of the 184 bytes must be
  // zero. Stale memory in the reply would show here.
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 56 + 8, p.end()), std::vector<uint8_t>(184 - 64, 0));
}

TEST_F(lan_search, reply_reports_the_static_address_while_dhcp_is_on) {
  box_cfg().dhcp_enable = 1;
  lan_search_packet p = reply();
  EXPECT_EQ(get_le32(&p[12]), quad(192, 168, 0, 168));
}

// The name field runs from offset 56 to 183, 128 bytes, and its last byte stays zero. The lengths
// sit on both sides of the limit: 126 and 127 fit whole, 128 and 200 are cut.
TEST_F(lan_search, host_name_is_cut_to_127_characters_and_zero_ended) {
  for (size_t len : {126u, 127u, 128u, 200u}) {
    SCOPED_TRACE(len);
    std::string name(len, 'n');
    // A different first letter makes a shifted copy visible, which a row of equal letters would
    // hide.
    name[0] = 'A';
    set_text(box_cfg().hostname, name);
    lan_search_packet p = reply();
    // Both sides are exactly 127 characters, zeros included. For length 126 the expected text is
    // the name and one zero; for 200 it is the first 127 characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[56]), 127), (name + std::string(127, '\0')).substr(0, 127));
    EXPECT_EQ(p[183], 0);
  }
}

// Only 184 bytes make a valid datagram, so 183 and 185 check the limit from both sides.
TEST_F(lan_search, datagrams_of_another_size_or_command_are_ignored) {
  const size_t sizes[] = {0, 1, 4, 183, 185, 4096};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    auto q = search_datagram(size);
    EXPECT_EQ(handle_lan_search(q.data(), q.size(), actions).outcome, lan_search_outcome::ignored);
  }
  // 101 is the word a reply begins with, so a box that hears the reply of another box does not
  // answer it.
  for (uint32_t command : {0u, 99u, 101u, 103u, 0xffffffffu}) {
    SCOPED_TRACE(command);
    auto q = search_datagram();
    put_le32(q, 0, command);
    EXPECT_EQ(handle_lan_search(q.data(), q.size(), actions).outcome, lan_search_outcome::ignored);
  }
  // The size is right here, so the pointer itself must be checked before the first read.
  EXPECT_EQ(handle_lan_search(nullptr, 184, actions).outcome, lan_search_outcome::ignored);
  // Neither counter ever goes down, so a sum of zero proves that both are zero.
  EXPECT_EQ(saves + applies, 0);
}

TEST_F(lan_search, set_address_changes_only_this_box_and_only_to_sound_settings) {
  using o = lan_search_outcome;
  const uint32_t ip = quad(192, 168, 0, 168), mask = quad(255, 255, 255, 0), gw = quad(192, 168, 0, 1);
  struct set_case {
    const char* what;
    uint32_t ip, mask, gw;
    size_t corrupt_at;  // 0: addressed to this box; else a byte of the identity changed
    o outcome;
  };
  const set_case cases[] = {
      {"the settings in force", ip, mask, gw, 0, o::unchanged},
      {"only the gateway differs", ip, mask, quad(192, 168, 0, 254), 0, o::applied},
      {"a new subnet", quad(10, 1, 2, 3), quad(255, 255, 0, 0), quad(10, 1, 0, 1), 0, o::applied},
      {"no gateway", quad(10, 1, 2, 3), quad(255, 0, 0, 0), 0, 0, o::applied},
      {"a /30 host", quad(10, 0, 0, 1), quad(255, 255, 255, 252), quad(10, 0, 0, 2), 0, o::applied},
      {"another device number", quad(10, 1, 2, 3), mask, 0, 4, o::ignored},
      {"a stale address", quad(10, 1, 2, 3), mask, 0, 12, o::ignored},
      {"a stale netmask", quad(10, 1, 2, 3), mask, 0, 16, o::ignored},
      {"another MAC", quad(10, 1, 2, 3), mask, 0, 49, o::ignored},
      {"a netmask with a hole", ip, quad(255, 0, 255, 0), gw, 0, o::refused},
      {"netmask 0.0.0.0", ip, 0, gw, 0, o::refused},
      {"netmask of trailing ones", ip, quad(0, 0, 0, 255), gw, 0, o::refused},
      {"address 0.0.0.0", 0, mask, 0, 0, o::refused},
      {"the subnet's own address", quad(192, 168, 0, 0), mask, gw, 0, o::refused},
      {"the subnet's broadcast address", quad(192, 168, 0, 255), mask, gw, 0, o::refused},
      {"a loopback address", quad(127, 0, 0, 5), quad(255, 0, 0, 0), 0, 0, o::refused},
      {"a multicast address", quad(239, 1, 1, 1), mask, 0, 0, o::refused},
      {"255.255.255.255", quad(255, 255, 255, 255), mask, 0, 0, o::refused},
      {"a gateway in another subnet", ip, mask, quad(192, 168, 1, 1), 0, o::refused},
      {"the address as its own gateway", quad(192, 168, 0, 20), mask, quad(192, 168, 0, 20), 0, o::refused},
      {"the broadcast address as gateway", ip, mask, quad(192, 168, 0, 255), 0, o::refused},
  };
  for (const set_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before reply(): after an applied case the box would otherwise report the previous
    // case's address, and the expected old texts would be wrong.
    configure();
    saves = applies = 0;
    lan_search_packet me = reply();
    auto cmd = set_address_datagram(me.data(), c.ip, c.mask, c.gw);
    // Flipping one bit always changes the byte, for example 5e to 5f at offset 49. Offset 0 lies
    // in the command word, not in the identity, so it is free to mean no change.
    if (c.corrupt_at) cmd[c.corrupt_at] ^= 0x01;
    EXPECT_EQ(handle_lan_search(cmd.data(), cmd.size(), actions).outcome, c.outcome);
    // Only an applied command may save, apply or alter the settings. Unchanged, ignored and
    // refused must all leave the three texts as configure() wrote them.
    bool changed = c.outcome == o::applied;
    EXPECT_EQ(saves, changed ? 1 : 0);
    EXPECT_EQ(applies, changed ? 1 : 0);
    const box_config& b = box_cfg();
    EXPECT_EQ(b.ip, changed ? u32_text(c.ip) : "192.168.0.168");
    EXPECT_EQ(b.netmask, changed ? u32_text(c.mask) : "255.255.255.0");
    EXPECT_EQ(b.gateway, changed ? u32_text(c.gw) : "192.168.0.1");
    EXPECT_EQ(b.dhcp_enable, 0u);
  }
}

TEST_F(lan_search, a_box_whose_mac_does_not_parse_matches_no_command) {
  set_text(box_cfg().mac, "");
  lan_search_packet me = reply();  // reports the MAC as zeros
  // The command echoes the zeros of the reply and so agrees with it byte for byte. It must still
  // be ignored, or it would match any box whose MAC cannot be read.
  auto cmd = set_address_datagram(me.data(), quad(10, 1, 2, 3), quad(255, 0, 0, 0), 0);
  EXPECT_EQ(handle_lan_search(cmd.data(), cmd.size(), actions).outcome, lan_search_outcome::ignored);
  EXPECT_EQ(box_cfg().ip, "192.168.0.168");
}

TEST_F(lan_search, an_address_that_cannot_be_saved_is_not_kept_nor_applied) {
  save_result = false;
  lan_search_packet me = reply();
  auto cmd = set_address_datagram(me.data(), quad(10, 1, 2, 3), quad(255, 0, 0, 0), quad(10, 0, 0, 1));
  EXPECT_EQ(handle_lan_search(cmd.data(), cmd.size(), actions).outcome, lan_search_outcome::not_saved);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(applies, 0);
  // Memory must still agree with the file after the failed save. Otherwise the next reply would
  // report an address the box never took.
  EXPECT_EQ(box_cfg().ip, "192.168.0.168");
  EXPECT_EQ(box_cfg().netmask, "255.255.255.0");
  EXPECT_EQ(box_cfg().gateway, "192.168.0.1");
}

// The responder's own actions on a stepped clock. A reboot pauses on the clock
// before it asks the board, so each step that may reboot runs beside a loop
// that moves the clock through that pause.
class lan_search_paced : public lan_search {
 protected:
  // The clock goes in first, so whatever the base SetUp starts already runs on it. The save puts
  // the known settings into box.ini, which the tests later read back.
  void SetUp() override {
    platform::set_clock(&clock);
    lan_search::SetUp();
    ASSERT_TRUE(config_save());
  }
  // The base is torn down while the manual clock is still installed. The pointer to it is dropped
  // before the clock member is destroyed.
  void TearDown() override {
    lan_search::TearDown();
    platform::set_clock(nullptr);
  }
  // Runs step on a second thread while this one moves the clock by 100 ms whenever somebody sleeps
  // on it. Without that, a step that pauses would never return. A step that does not sleep leaves
  // the time as it was, which the exact second counts in the tests depend on.
  template <typename F>
  void stepping(F&& step) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      step();
      done = true;
    });
    while (!done) {
      if (clock.sleepers() > 0) clock.advance_ms(100);
      std::this_thread::yield();
    }
    t.join();
  }
  // Takes a fresh reply for each command, because an earlier send may have changed the address
  // that the next command must name.
  lan_search_outcome send(const lan_search_actions& a, uint32_t ip, uint32_t mask, uint32_t gw) {
    lan_search_packet me = reply();
    auto cmd = set_address_datagram(me.data(), ip, mask, gw);
    lan_search_outcome outcome{};
    stepping([&] { outcome = handle_lan_search(cmd.data(), cmd.size(), a).outcome; });
    return outcome;
  }
  // Counts the reboot commands journaled since the journal was last cleared; restart() clears it,
  // so each round begins at zero.
  int reboots() const {
    int n = 0;
    for (const auto& line : journal()) n += line == "reboot -d 2 &";
    return n;
  }
  // The box coming back: a new process, with a new responder and no reboot
  // asked yet.
  lan_search_actions restart() {
    // The minute during which a reboot is held back also counts anew from here: the burst test
    // expects none 54 s after this call and one at 60 s.
    reset_reboot_latch_for_tests();
    platform::clear_command_journal();
    return default_lan_search_actions();
  }
  platform::manual_clock clock;
};

// The responder's own actions: box.ini on disk holds the new address, and the
// reboot that applies it is asked of the board (journaled, never run).
TEST_F(lan_search_paced, set_address_saves_box_ini_and_reboots_through_the_command_seam) {
  lan_search_actions own = default_lan_search_actions();
  clock.advance_ms(60 * 1000);  // up for a minute: nothing holds the reboot back
  lan_search_packet me = reply();
  auto bad = set_address_datagram(me.data(), quad(10, 1, 2, 3), quad(255, 0, 255, 0), 0);
  // Called without stepping(), as a refused command must not reach the reboot pause. If it did,
  // this thread would wait on a clock that nobody moves.
  EXPECT_EQ(handle_lan_search(bad.data(), bad.size(), own).outcome, lan_search_outcome::refused);
  EXPECT_EQ(ini_value(read_whole_file(real("/box/box.ini")), "ip"), "192.168.0.168");
  EXPECT_FALSE(reboot_requested());

  // The earlier reply still serves as identity, since the refused command changed nothing.
  auto good = set_address_datagram(me.data(), quad(10, 1, 2, 3), quad(255, 255, 0, 0), quad(10, 1, 0, 1));
  lan_search_outcome outcome{};
  stepping([&] { outcome = handle_lan_search(good.data(), good.size(), own).outcome; });
  EXPECT_EQ(outcome, lan_search_outcome::applied);
  std::string ini = read_whole_file(real("/box/box.ini"));
  EXPECT_EQ(ini_value(ini, "ip"), "10.1.2.3");
  EXPECT_EQ(ini_value(ini, "netmask"), "255.255.0.0");
  EXPECT_EQ(ini_value(ini, "gateway"), "10.1.0.1");
  EXPECT_TRUE(reboot_requested());
  EXPECT_TRUE(journal_has("reboot -d 2 &"));
  // Nothing of the new address reached a command line of its own.
  for (const auto& line : journal()) EXPECT_EQ(line.find("10.1.2.3"), std::string::npos) << line;
}


TEST_F(lan_search_paced, the_settings_in_force_restart_nothing_however_box_ini_spells_them) {
  using o = lan_search_outcome;
  const uint32_t ip = quad(192, 168, 0, 168), mask = quad(255, 255, 255, 0);
  lan_search_actions a = default_lan_search_actions();
  clock.advance_ms(10 * 60 * 1000);  // long past the start, so a change would reboot at once
  struct same_case {
    const char* what;
    const char* ip;
    const char* gateway;
    uint32_t gw;
  };
  const same_case cases[] = {
      {"the same texts", "192.168.0.168", "192.168.0.1", quad(192, 168, 0, 1)},
      {"no gateway, stored empty", "192.168.0.168", "", 0},
      {"leading zeros", "192.168.000.168", "192.168.0.001", quad(192, 168, 0, 1)},
  };
  for (const same_case& c : cases) {
    SCOPED_TRACE(c.what);
    set_text(box_cfg().ip, c.ip);
    set_text(box_cfg().gateway, c.gateway);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(a, ip, mask, c.gw), o::unchanged);
    // A reboot that was only put off would be asked for in this tick, so a count of zero
    // afterwards shows that none was pending.
    stepping([&] { a.tick(); });
    EXPECT_EQ(reboots(), 0);
    // An unchanged command must not rewrite the stored text in its own spelling.
    EXPECT_EQ(box_cfg().ip, c.ip);
  }
}

TEST_F(lan_search_paced, a_burst_of_changes_restarts_the_box_at_most_once_a_minute) {
  using o = lan_search_outcome;
  const uint32_t mask = quad(255, 255, 255, 0);
  lan_search_actions a = default_lan_search_actions();

  // Within the first minute after the start: saved at once, the reboot waits.
  clock.advance_ms(5000);
  EXPECT_EQ(send(a, quad(192, 168, 0, 20), mask, 0), o::applied);
  clock.advance_ms(5000);
  EXPECT_EQ(send(a, quad(192, 168, 0, 21), mask, 0), o::applied);
  EXPECT_EQ(ini_value(read_whole_file(real("/box/box.ini")), "ip"), "192.168.0.21");
  // 5 s, 5 s and 49 s make 59 s since the start. The sums are exact because a waiting reboot does
  // not sleep and so adds no time.
  clock.advance_ms(49 * 1000);
  stepping([&] { a.tick(); });
  EXPECT_EQ(reboots(), 0) << "59 s after the start";
  clock.advance_ms(1000);
  stepping([&] { a.tick(); });
  EXPECT_EQ(reboots(), 1) << "a minute after the start";
  stepping([&] { a.tick(); });
  EXPECT_EQ(reboots(), 1) << "one reboot for both changes";

  // The box is back; a tool that goes on changing it gets one reboot a minute.
  for (int minute = 0; minute < 3; ++minute) {
    SCOPED_TRACE(minute);
    a = restart();
    // Six changes 9 s apart end at 54 s, and the 6 s after the loop complete the minute.
    for (int i = 0; i < 6; ++i) {
      clock.advance_ms(9000);
      // Rounds use 30 to 35, 40 to 45 and 50 to 55, so each address differs from the one before. A
      // repeated address would come back as unchanged.
      EXPECT_EQ(send(a, quad(192, 168, 0, uint32_t(30 + i + 10 * minute)), mask, 0), o::applied);
      stepping([&] { a.tick(); });
    }
    EXPECT_EQ(reboots(), 0) << "54 s after the start";
    clock.advance_ms(6000);
    stepping([&] { a.tick(); });
    EXPECT_EQ(reboots(), 1);
    EXPECT_EQ(ini_value(read_whole_file(real("/box/box.ini")), "ip"),
              u32_text(quad(192, 168, 0, uint32_t(35 + 10 * minute))));
  }

  // A box long up reboots at once for a change.
  a = restart();
  clock.advance_ms(10 * 60 * 1000);
  EXPECT_EQ(send(a, quad(192, 168, 0, 90), mask, 0), o::applied);
  // No tick is needed here: the handling of the command itself asks for the reboot.
  EXPECT_EQ(reboots(), 1);
}

}  // namespace
