// SAP packets, their session descriptions and the process's sender.
#include "device/lan/sap_announcer.h"

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/config/device_facts.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The o= and u= lines name no real host.
constexpr const char* placeholder_host = "encoder.invalid";
constexpr const char* placeholder_url = "http://encoder.invalid/";
constexpr const char* firmware_version = "1.46";

// Numbers the sessions of one build without gaps: base 100, group 0, stream 3 gives 103. The same
// number goes into the o= line and, cut to 16 bits, into the packet header.
int session_id(int base, int group, int stream) { return stream + 9 * group + base; }

}  // namespace

// Group 0 with streams 0 to 8 is the whole accepted range; anything else gives the empty string
// before the stream table is indexed.
std::string build_sap_sdp(int base, int group, int stream) {
  if (group < 0 || group > 0 || stream < 0 || stream > 8) return std::string();
  const stream_config& s = group_cfg().streams[stream];
  if (s.multicast_enable == 0) return std::string();
  std::string name, ip;
  {
    // The lock covers just the copy of the two strings; the text is put together after it is
    // released.
    config_lock lock(config_mutex());
    name = s.sap_name;
    ip = s.multicast_ip;
  }
  std::string eth0 = get_eth0_ip();
  std::string category = eth0;
  size_t dot = category.find('.');
  if (dot != std::string::npos) category[dot] = '_';

  std::string sdp;
  sdp += "v=0\r\n";
  sdp += "o=Encoder " + std::to_string(session_id(base, group, stream)) + " 1 IN IP4 " + placeholder_host + "\r\n";
  sdp += "s=" + name + "\r\n";
  sdp += std::string("u=") + placeholder_url + "\r\n";
  // The number after the slash is the multicast TTL in SDP syntax; 255 matches the TTL given to
  // the sending socket.
  sdp += "c=IN IP4 " + ip + "/255\r\n";
  sdp += "t=0 0\r\n";
  sdp += std::string("a=tool:Encoder ") + firmware_version + "\r\n";
  sdp += "a=type:broadcast\r\n";
  sdp += "a=charset:UTF-8\r\n";
  sdp += "a=cat:" + category + "\r\n";
  sdp += "a=x-plgroup:" + category + "\r\n";
  uint32_t rtp = box_cfg().rtp_multicast;
  std::string port = std::to_string(s.multicast_port);
  // 0 announces the transport stream directly in UDP, 1 announces it in RTP, where 33 is the
  // static payload type for MPEG-TS with its 90 kHz clock. Any other value leaves the description
  // without a media line.
  if (rtp == 0) {
    sdp += "m=video " + port + " udp mpeg\r\n";
  } else if (rtp == 1) {
    sdp += "m=video " + port + " RTP/AVP 33\r\n";
    sdp += "a=rtpmap:33 MP2T/90000\r\n";
  }
  return sdp;
}

varn::shared_buffer build_sap_packet(int base, int group, int stream) {
  std::string sdp = build_sap_sdp(base, group, stream);
  if (sdp.empty()) return varn::shared_buffer();

  uint8_t head[sap_header_size] = {};
  head[0] = 0x20;  // version 1, IPv4 source, announcement
  head[1] = 0;     // no authentication data
  // The message id hash goes out low byte first: session 300 is 0x012c, so head[2] is 0x2c and
  // head[3] is 0x01.
  unsigned hash = unsigned(session_id(base, group, stream)) & 0xffffu;
  head[2] = uint8_t(hash & 0xff);
  head[3] = uint8_t(hash >> 8);
  in_addr source{};
  // inet_pton already yields network byte order, so the four bytes are copied unswapped. An
  // unreadable address is sent as 0.0.0.0.
  if (::inet_pton(AF_INET, get_eth0_ip().c_str(), &source) != 1) source.s_addr = 0;
  std::memcpy(head + 4, &source.s_addr, 4);
  // Fifteen characters and the zero fill bytes 8 to 23, exactly the rest of the 24-byte header.
  std::memcpy(head + 8, "application/sdp", 16);  // with its terminating zero

  varn::shared_buffer packet;
  if (!packet.payload->reserve(sizeof head + sdp.size()) || !packet.payload->append(head, sizeof head) ||
      !packet.payload->append(sdp.data(), sdp.size()))
    return varn::shared_buffer();  // never a truncated announcement
  return packet;
}

sap_sender::sap_sender(std::string group, int port) : group_(std::move(group)), port_(port) {}

bool sap_sender::open_socket() {
  if (open_tried_) return sock_.fd != -1;
  // Set before the attempt, so a failed bind is remembered and not repeated at every tick.
  open_tried_ = true;
  if (!sock_.bind_v4(0, false)) return false;
  int size = int(box_cfg().udp_sock_buf_size);
  ::setsockopt(sock_.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(sock_.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sock_.set_group(group_.c_str(), port_, 255);
  return true;
}

void sap_sender::tick() {
  // The flag is cleared before the build, so a request that arrives during it sets the flag again
  // and the next tick rebuilds.
  if (rebuild_.exchange(false)) {
    for (int s = 0; s < 9; ++s) packets_[s] = build_sap_packet(base_, 0, s);
    // Moves on by the number of streams, so two builds share no session number: the first uses 100
    // to 108, the second 109 to 117.
    base_ += 9;
  }
  if (group_.empty() || port_ == 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port_));
  if (::inet_pton(AF_INET, group_.c_str(), &to.sin_addr) != 1) return;
  for (const varn::shared_buffer& p : packets_) {
    if (p.size() == 0) continue;
    if (!open_socket()) return;
    ::sendto(sock_.fd, p.data(), p.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

namespace {

sap_sender& process_sender() {
  // Made once, safe against the main and timer threads asking first at the
  // same time; kept until the process ends, which closes its socket.
  static sap_sender* sender = new sap_sender(sap_group, sap_port);
  return *sender;
}

}  // namespace

// Only sets the flag; the packets are built in tick(), which keeps packets_ and base_ on the timer
// thread.
bool start_sap() {
  if (box_cfg().sap_enable == 0) return false;
  process_sender().request_rebuild();
  return true;
}

void sap_tick() {
  if (box_cfg().sap_enable == 0) return;
  process_sender().tick();
}
