// A host root with the default configuration, and the datagrams a LAN-search
// tool sends, built field by field the way the tool lays them out.
#pragma once
#include "core/config/config.h"
#include "core/file_util.h"
#include "core/reboot.h"
#include "device/lan/lan_search.h"
#include "platform/command_runner.h"
#include "tests/support/host_fixture.h"

#include <cstring>
#include <string>
#include <vector>

class lan_fixture : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    box_cfg().device_number = 0;
    config_set_defaults();
    reset_reboot_latch_for_tests();
    platform::clear_command_journal();
  }
  void TearDown() override {
    reset_reboot_latch_for_tests();
    host_fixture::TearDown();
  }
  void set_text(std::string& field, const std::string& value) { ASSERT_TRUE(config_store_text(field, value)); }
  bool journal_has(const std::string& command) const {
    for (const auto& line : journal())
      if (line == command) return true;
    return false;
  }
};

// The value of a key in box.ini text ("<none>" when the key is missing).
inline std::string ini_value(const std::string& text, const std::string& key) {
  size_t at = 0;
  for (;;) {
    if (text.compare(at, key.size() + 1, key + ":") == 0) {
      size_t end = text.find_first_of("\r\n", at);
      return text.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
    }
    at = text.find('\n', at);
    if (at == std::string::npos) return "<none>";
    ++at;
  }
}

// a.b.c.d as the protocol carries it.
inline uint32_t quad(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

inline std::string u32_text(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

inline void put_le32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + size_t(i)] = uint8_t(v >> (8 * i));
}
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline std::vector<uint8_t> search_datagram(size_t size = 184) {
  std::vector<uint8_t> p(size, 0);
  if (size >= 4) put_le32(p, 0, 100);
  return p;
}

// A set-address command that names a box by what its reply told.
inline std::vector<uint8_t> set_address_datagram(const uint8_t* reply, uint32_t ip, uint32_t mask, uint32_t gw) {
  std::vector<uint8_t> p(184, 0);
  put_le32(p, 0, 102);
  std::memcpy(&p[4], reply + 4, 4);    // device number
  std::memcpy(&p[12], reply + 12, 8);  // current address and netmask
  std::memcpy(&p[44], reply + 44, 6);  // MAC
  put_le32(p, 24, ip);
  put_le32(p, 28, mask);
  put_le32(p, 32, gw);
  return p;
}
