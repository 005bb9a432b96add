// Address texts: IPv6 compression, public-address ranges, dotted-quad
// numbers, name resolution, and wpa_cli's text forms.
#include "device/net/if_queries.h"
#include "device/net/wifi_status.h"

#include <gtest/gtest.h>

namespace {

// Runs tables of inputs and expected results through the address and wpa_cli text helpers. The
// rows need no order or shared state. The key lookup and the escape decoder write into a string
// passed to them, so each row gives them a fresh one. Name resolution is the exception to the
// tables, as its answers come from the system.
TEST(ipv6_text, compresses_the_longest_then_earliest_zero_run) {
  // Leading zeros are dropped from a group, 0db8 to db8, but an all-zero group outside the
  // compressed run keeps its four digits. So 2001:0db8:0000:0001 followed by three zero groups and
  // 1 becomes 2001:db8:0000:1::1.
  struct row {
    const char* in;
    const char* out;
  } rows[] = {
      {"fe80:0000:0000:0000:0211:22ff:fe33:4455", "fe80::211:22ff:fe33:4455"},
      {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0000:1::1"},
      {"0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
      {"fe80:0000:0000:0000:0000:0000:0000:0000", "fe80::"},
      {"0000:0000:0000:0000:0000:0000:0000:0000", "::"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0000:0000:1"},  // equal runs: the first
      {"2001:0db8:0001:0002:0003:0004:0005:0006", "2001:db8:1:2:3:4:5:6"},
      {"2001:0db8:0001:0000:0003:0004:0005:0006", "2001:db8:1::3:4:5:6"},
      {"fe80::1", "fe80::1"},  // already compressed: unchanged
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(ipv6_to_text(r.in), r.out) << r.in;
}

TEST(ipv4_text, public_ranges) {
  struct row {
    const char* text;
    bool is_public;
  } rows[] = {
      {"8.8.8.8", true},          {"100.63.0.1", true},      {"100.64.0.1", false},   {"100.127.255.255", false},
      {"100.128.0.1", true},      {"172.15.0.1", true},      {"172.16.0.1", false},   {"172.31.255.255", false},
      {"172.32.0.1", true},       {"192.168.1.1", false},    {"192.169.1.1", true},   {"169.254.1.1", false},
      {"10.1.2.3", false},        {"127.0.0.1", false},      {"0.1.2.3", false},      {"239.1.1.1", false},
      {"224.0.0.1", false},       {"240.1.1.1", true},       {"255.255.255.254", true}, {"255.255.255.255", false},
      {"8.8.8", false},           {"8.8.8.8.8", false},      {"8.8.8.256", false},    {"8..8.8", false},
      {"8.8.8.a", false},         {"8.8.8.8.", true},        {"192.168.1.1.", false}, {"", false},
      {"8.8.8.8 ", false},        {" 8.8.8.8", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_public_ipv4(r.text), r.is_public) << '"' << r.text << '"';
}

TEST(ipv4_text, numbers_round_trip_and_mask_to_a_network) {
  for (const char* text : {"0.0.0.0", "192.168.1.100", "255.255.255.255", "10.0.0.1"})
    EXPECT_EQ(u32_to_ipv4(ipv4_to_u32(text)), text);
  // The first octet is the highest byte: 192 is C0, 168 is A8, 1 is 01 and 100 is 64.
  EXPECT_EQ(ipv4_to_u32("192.168.1.100"), 0xC0A80164u);
  // Only the third octet is split by the mask: 20 & 240 is 16.
  EXPECT_EQ(u32_to_ipv4(ipv4_to_u32("192.168.20.23") & ipv4_to_u32("255.255.240.0")), "192.168.16.0");
  EXPECT_EQ(ipv4_to_u32("not an address"), 0u);
}

// The machine's own resolver is the peer: a dotted address and localhost
// come back as numbers, an empty name fails.
TEST(resolve_host, asks_the_system_resolver) {
  EXPECT_EQ(resolve_host("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(resolve_host("localhost"), "127.0.0.1");
  EXPECT_EQ(resolve_host(""), "");
}

TEST(wpa_cli_text, key_values) {
  const std::string out = "bssid=00:11:22:33:44:55\nfreq=2437\nssid=office\nwpa_state=COMPLETED";
  struct row {
    const char* key;
    const char* want;
  } rows[] = {
      {"bssid=", "00:11:22:33:44:55"},
      {"\nssid=", "office"},     // not the tail of "bssid="
      {"wpa_state=", "(kept)"},  // on the last line without a line feed
      {"\nip_address=", "(kept)"},
  };
  for (const auto& r : rows) {
    // The preset value shows whether the lookup wrote anything: a missing key or a line without
    // its line feed must leave it as it was.
    std::string value = "(kept)";
    get_key_value(out, r.key, value);
    EXPECT_EQ(value, r.want) << r.key;
  }
}

TEST(wpa_cli_text, hex_escapes_decode_to_bytes) {
  // An escape is \x and two hex digits, giving one byte. A text that is just \x00 or \xzz yields
  // the placeholder name, while an empty text stays empty.
  struct row {
    std::string in, out;
  } rows[] = {
      {"\\xe4\\xb8\\xad", "\xE4\xB8\xAD"},
      {"Caf\\xc3\\xa9 net", "Caf\xC3\xA9 net"},
      {"\\x00", "Hidden Network"},
      {"\\xzz", "Hidden Network"},
      {"plain name", "plain name"},
      {"", ""},
      {"end\\x4", "end"},  // a cut-off escape adds nothing
      {"end\\x", "end"},
  };
  for (auto r : rows) {
    std::string text = r.in;
    decode_hex_escapes(text);
    EXPECT_EQ(text, r.out) << r.in;
  }
}

TEST(wpa_cli_text, utf8_check) {
  // The invalid rows are a continuation byte with no lead, a sequence cut short, a third byte that
  // is no continuation, and the bytes FE and FF, which UTF-8 never uses.
  struct row {
    std::string bytes;
    bool valid;
  } rows[] = {
      {"plain ascii", true},      {"\xC3\xA9", true},  {"\xF0\x9F\x98\x80", true}, {"", true},
      {"\x80", false},            {"a\xC3", false},    {"\xE4\xB8\x41", false},    {"\xFE", false},
      {"\xFF", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(is_valid_utf8(reinterpret_cast<const unsigned char*>(r.bytes.data()), r.bytes.size()), r.valid);
}

}  // namespace
