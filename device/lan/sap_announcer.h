// SAP announcements (session descriptions of the streams' MPEG-TS multicast
// outputs) sent every 5 s to the SAP group 224.2.127.254 port 9875.
#pragma once
#include "core/buffer.h"
#include "core/net/simple_udp.h"

#include <atomic>
#include <string>

constexpr const char* sap_group = "224.2.127.254";
constexpr int sap_port = 9875;
constexpr int sap_header_size = 24;

// The session description of stream s of group g: empty when the stream's
// multicast output is off.
std::string build_sap_sdp(int base, int group, int stream);
// The SAP datagram carrying it: empty when the description is empty or its
// buffer could not be had.
varn::shared_buffer build_sap_packet(int base, int group, int stream);

// The announcements of the nine streams of group 0 and the socket they go
// out on. request_rebuild may be called from any thread; tick() runs on one
// thread (the timer's).
class sap_sender {
 public:
  sap_sender(std::string group, int port);

  void request_rebuild() { rebuild_ = true; }
  // Rebuilds the announcements when asked to, then sends each one that is not
  // empty. The socket is opened with the first announcement to send; when it
  // cannot be opened nothing is ever sent.
  void tick();

  int message_id_base() const { return base_; }
  const varn::shared_buffer& packet(int stream) const { return packets_[stream]; }
  int socket_fd() const { return sock_.fd; }

 private:
  bool open_socket();

  varn::shared_buffer packets_[9];
  simple_udp sock_;
  std::string group_;
  int port_;
  std::atomic<bool> rebuild_{true};
  int base_ = 100;
  bool open_tried_ = false;
};

// Each encoding cycle: false when "sap_enable" is 0; otherwise the process's
// sender (made on first use) rebuilds its announcements at its next tick.
bool start_sap();
// Every 5 s on the timer thread, while "sap_enable" is set.
void sap_tick();
