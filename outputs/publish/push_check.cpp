// Push-target reachability check.
#include "outputs/publish/push_check.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/log.h"
#include "core/net/simple_tcp.h"
#include "core/time_util.h"

#include <atomic>
#include <cctype>
#include <cstdlib>

namespace {
// Decides whether the server of a push URL answers, by splitting the URL into host and port and
// opening a short TCP probe. check_push_url() goes through its refusals first (modem, uptime, URL
// form, own address, port range) and connects last, closing the probe whatever the result. The
// hooks are atomic, so they can be installed while other threads are checking.
std::atomic<bool (*)()> g4_hook{nullptr};
std::atomic<std::string (*)()> eth0_hook{nullptr};

struct scheme_row {
  const char* prefix;
  long default_port;
};
// Searched in this order; the first found anywhere in the URL wins.
constexpr scheme_row schemes[] = {
    {"rtmp://", 1935},
    {"rtmps://", 443},
    {"rtmpt://", 80},
    {"rtsp://", 554},
};

std::string lower(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string wired_address() {
  // Loaded once, so the pointer tested is the one called even if the hooks change meanwhile.
  if (auto hook = eth0_hook.load()) return hook();
  return config_text(box_cfg().ip);
}
}  // namespace

void set_push_check_hooks(const push_check_hooks& hooks) {
  g4_hook.store(hooks.g4_is_connected);
  eth0_hook.store(hooks.eth0_ip);
}

bool parse_push_target(const std::string& url, push_target& out) {
  std::string folded = lower(url);
  size_t at = std::string::npos;
  for (const auto& row : schemes) {
    at = folded.find(row.prefix);
    if (at == std::string::npos) continue;
    at += std::char_traits<char>::length(row.prefix);
    out.port = row.default_port;
    break;
  }
  if (at == std::string::npos) return false;
  // Without a slash the count is huge and substr stops at the end of the URL. It cuts the original
  // text, not the folded copy, which has the same offsets.
  std::string authority = url.substr(at, url.find('/', at) - at);
  if (authority.empty()) return false;
  // The user part goes before the port is looked for, because it may hold a colon: "u:p@host:1936"
  // becomes "host:1936", then host "host" and port 1936. A bare "host:" keeps the scheme's default
  // port.
  size_t user_end = authority.find('@');
  if (user_end != std::string::npos) authority.erase(0, user_end + 1);
  size_t colon = authority.find(':');
  out.host = authority.substr(0, colon);
  if (colon != std::string::npos && colon + 1 < authority.size())
    out.port = std::strtol(authority.c_str() + colon + 1, nullptr, 10);
  return !out.host.empty();
}

bool check_push_url(const char* url) {
  const box_config& box = box_cfg();
  if (box.g4_dev_exist && box.g4_enable) {
    auto connected = g4_hook.load();
    if (!connected || !connected()) return false;
  }
  if (!url || uptime_seconds() < 30) return false;
  push_target target;
  if (!parse_push_target(url, target)) return false;
  if ((target.port == 554 || target.port == long(box.rtsp_port)) && target.host == wired_address()) return false;
  // strtol may give any long; a port outside the TCP range names no server.
  if (target.port < 0 || target.port > 65535) return false;
  log_info("push:%s,%d", target.host.c_str(), int(target.port));
  simple_tcp probe;
  bool ok = probe.connect(target.host.c_str(), int(target.port), 2);
  probe.close();
  return ok;
}
