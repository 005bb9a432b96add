// The LAN-search protocol: a PC tool broadcasts a search on UDP 34462 and
// every box answers with its identity; a set-address command addressed to one
// box (device number, current address, netmask and MAC) gives it a new static
// wired address, which is saved and applied by a reboot. This file is the
// datagram side only; the responder thread owns the socket.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

constexpr int lan_search_port = 34462;
constexpr size_t lan_search_packet_size = 184;

// Command words (offset 0).
constexpr uint32_t lan_search_search = 100;
constexpr uint32_t lan_search_reply = 101;
constexpr uint32_t lan_search_set_address = 102;

// Field offsets; every integer is 32-bit little-endian, an address a.b.c.d
// travels as (a << 24) | (b << 16) | (c << 8) | d.
namespace lan_search_offset {
constexpr size_t command = 0;
constexpr size_t device_number = 4;
constexpr size_t marker = 8;
constexpr size_t ip = 12;
constexpr size_t netmask = 16;
constexpr size_t gateway = 20;
constexpr size_t new_ip = 24;
constexpr size_t new_netmask = 28;
constexpr size_t new_gateway = 32;
constexpr size_t http_port = 36;
constexpr size_t rtsp_port = 40;
constexpr size_t mac = 44;
constexpr size_t host_name = 56;
}  // namespace lan_search_offset
constexpr uint32_t lan_search_marker = 2000;
constexpr size_t lan_search_host_name_max = 127;

using lan_search_packet = std::array<uint8_t, lan_search_packet_size>;

// What a reply tells and what a set-address command must match: the
// configured static wired settings, the second web and RTSP ports.
struct lan_search_identity {
  uint32_t device_number = 0;
  std::string ip;
  std::string netmask;
  std::string gateway;
  std::string mac;
  std::string host_name;
  uint32_t http_port = 0;
  uint32_t rtsp_port = 0;
};
// A copy of the configuration's values, texts taken under the record's lock.
lan_search_identity current_lan_search_identity();

uint32_t lan_search_u32(const uint8_t* at);
void lan_search_put_u32(uint8_t* at, uint32_t value);

// The six bytes of a "%hhX:%hhX:%hhX:%hhX:%hhX:%hhX" text; false when the
// text does not give all six.
bool parse_mac_bytes(const std::string& text, uint8_t out[6]);

lan_search_packet build_lan_search_reply(const lan_search_identity& id);

// Why a new wired address may not be stored (nullptr: it may): the netmask
// is one block of ones, the address a unicast host address of its subnet,
// the gateway 0.0.0.0 (none) or another host address of that subnet.
const char* check_new_wired_address(uint32_t ip, uint32_t netmask, uint32_t gateway);

// How a set-address command is carried out: store the configuration, then
// bring the new address up. The responder saves with config_save and applies
// by a reboot, after which the wired bring-up sets the address; reboots are
// paced to one a minute (restart_pacer), so apply may only schedule one and
// tick, which the responder calls often, runs it when its time has come.
struct lan_search_actions {
  std::function<bool()> save;
  std::function<void()> apply;
  std::function<void()> tick = {};
};
lan_search_actions default_lan_search_actions();

enum class lan_search_outcome {
  ignored,    // wrong size, unknown command, or a command for another box
  replied,    // a search: reply holds the answer
  unchanged,  // a set-address command with the settings already in force
  refused,    // a set-address command with unsound new settings
  not_saved,  // the new settings could not be saved; the old ones stay
  applied,    // saved, and the apply was started
};

struct lan_search_result {
  lan_search_outcome outcome = lan_search_outcome::ignored;
  lan_search_packet reply{};
};

// One received datagram (any length, any bytes).
lan_search_result handle_lan_search(const uint8_t* data, size_t size, const lan_search_actions& actions);
