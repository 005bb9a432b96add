// Whether the server of a push URL (rtmp, rtmps, rtmpt or rtsp) answers a TCP
// connection, checked before the stream's push starts writing.
#pragma once
#include <string>

// The device services the check consults; installed by them at start-up.
// Until then the 4G link counts as down and the wired address is the
// configured one.
struct push_check_hooks {
  bool (*g4_is_connected)() = nullptr;
  std::string (*eth0_ip)() = nullptr;
};
void set_push_check_hooks(const push_check_hooks& hooks);

// True when a TCP connection to the URL's host and port is made within 2 s.
// False during the first 30 s of uptime, while an enabled 4G modem is not
// connected, for a URL that is not rtmp/rtmps/rtmpt/rtsp (any case), and for
// the box's own RTSP server. Blocks for the lookup plus at most 2 s.
// Called by the "rtmp" threads, each with its own socket.
bool check_push_url(const char* url);

// The parts of a push URL that the check probes.
struct push_target {
  std::string host;
  long port = 0;
};
// False when the URL names no target (no known scheme, empty authority or host).
bool parse_push_target(const std::string& url, push_target& out);
