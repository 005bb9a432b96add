/*
 * Passes the servers' questions and requests to callables installed at run time, so this code
 * needs no direct call into the device layer. Installing merges hooks into one mutex-guarded set.
 * Each query copies that set under the lock, picks its own callable and runs it after the lock is
 * released, or falls back to a fixed answer when the callable is empty. A slow hook therefore
 * holds up neither other queries nor an install.
 */
#include "servers/device_queries.h"

#include <mutex>

namespace {

std::mutex hooks_mutex;
server_device_hooks current;

// A copy taken under the lock, so a hook installed at start-up never races a
// query of a server thread.
server_device_hooks hooks() {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  return current;
}

// An empty source is skipped, so installing can add or replace a hook but not clear one; only the
// reset does that.
template <typename F>
void take(F& into, const F& from) {
  if (from) into = from;
}

}  // namespace

// Holding the lock across the whole merge means a query copies the set from before or after it,
// never a half-merged one.
void install_server_device_hooks(const server_device_hooks& h) {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  take(current.apply_time_zone, h.apply_time_zone);
  take(current.start_ntp, h.start_ntp);
  take(current.stop_wifi_services, h.stop_wifi_services);
  take(current.start_wifi, h.start_wifi);
  take(current.route_check_reset, h.route_check_reset);
  take(current.get_wifi_scan_xml, h.get_wifi_scan_xml);
  take(current.get_wifi_status, h.get_wifi_status);
  take(current.tty_cmd_learning, h.tty_cmd_learning);
  take(current.get_video_online, h.get_video_online);
  take(current.get_audio_online, h.get_audio_online);
  take(current.get_ping_status, h.get_ping_status);
  take(current.get_if_traffic_kb, h.get_if_traffic_kb);
  take(current.get_g4_status, h.get_g4_status);
  take(current.get_g4_imei, h.get_g4_imei);
  take(current.get_g4_lease_ip, h.get_g4_lease_ip);
  take(current.get_g4_lease_gateway, h.get_g4_lease_gateway);
  take(current.get_wifi_ip, h.get_wifi_ip);
  take(current.get_wifi_netmask, h.get_wifi_netmask);
  take(current.get_wifi_gateway, h.get_wifi_gateway);
  take(current.request_network_apply, h.request_network_apply);
}

void reset_server_device_hooks() {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  current = server_device_hooks{};
}

namespace device_query {

void apply_time_zone() {
  // f owns its callable, so a reset or replacement during the call does not destroy what is
  // running.
  if (auto f = hooks().apply_time_zone) f();
}
void start_ntp() {
  if (auto f = hooks().start_ntp) f();
}
void stop_wifi_services() {
  if (auto f = hooks().stop_wifi_services) f();
}
void start_wifi() {
  if (auto f = hooks().start_wifi) f();
}
void route_check_reset() {
  if (auto f = hooks().route_check_reset) f();
}
std::string get_wifi_scan_xml() {
  if (auto f = hooks().get_wifi_scan_xml) return f();
  return "<wifi>\r\n</wifi>\r\n";
}
void get_wifi_status(wifi_status_view& out) {
  // With no hook, out keeps whatever the caller put in it.
  if (auto f = hooks().get_wifi_status) f(out);
}
int tty_cmd_learning(uint32_t request, uint32_t index) {
  if (auto f = hooks().tty_cmd_learning) return f(request, index);
  // With no hook, request 2 answers -1 (failed) rather than 0, which would read as still studying;
  // request 1 gets 0.
  return request == 2 ? -1 : 0;
}
bool get_video_online() {
  auto f = hooks().get_video_online;
  return f ? f() : false;
}
bool get_audio_online() {
  auto f = hooks().get_audio_online;
  return f ? f() : false;
}
int get_ping_status() {
  auto f = hooks().get_ping_status;
  return f ? f() : 0;
}
void get_if_traffic_kb(const std::string& ifname, uint64_t& rx_kb, uint64_t& tx_kb) {
  // Zeroed before the hook runs, so one that returns without writing still leaves 0 and 0.
  rx_kb = tx_kb = 0;
  if (auto f = hooks().get_if_traffic_kb) f(ifname, rx_kb, tx_kb);
}
void get_g4_status(g4_status_view& out) {
  if (auto f = hooks().get_g4_status) f(out);
}
std::string get_g4_imei() {
  auto f = hooks().get_g4_imei;
  return f ? f() : std::string();
}
std::string get_g4_lease_ip() {
  auto f = hooks().get_g4_lease_ip;
  return f ? f() : std::string();
}
std::string get_g4_lease_gateway() {
  auto f = hooks().get_g4_lease_gateway;
  return f ? f() : std::string();
}
std::string get_wifi_ip() {
  auto f = hooks().get_wifi_ip;
  // The fallback covers only a missing hook: an empty string from an installed one is passed on as
  // it is.
  return f ? f() : std::string("0.0.0.0");
}
std::string get_wifi_netmask() {
  auto f = hooks().get_wifi_netmask;
  return f ? f() : std::string("0.0.0.0");
}
std::string get_wifi_gateway() {
  auto f = hooks().get_wifi_gateway;
  return f ? f() : std::string("0.0.0.0");
}
void request_network_apply() {
  if (auto f = hooks().request_network_apply) f();
}

}  // namespace device_query
