// The RTSP server: a tcp_handle on its own socket service, one rtsp_user per
// connection, and the four UDP sockets unicast RTP and RTCP leave from.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/net/simple_udp.h"
#include "servers/net/tcp_service.h"
#include "servers/rtsp/rtp_fanout.h"
#include "servers/rtsp/rtp_splice.h"
#include "servers/rtsp/sender_report_time.h"
#include "servers/rtsp/rtsp_multicast_sender.h"
#include "servers/rtsp/rtsp_sessions.h"
#include "servers/rtsp/rtsp_user.h"

class rtsp_manager final : public tcp_handle, public rtp_reports_source {
 public:
  // The manager owns the service (tests hand in a fake); the context's
  // service pointer is replaced by it.
  rtsp_manager(const rtsp_context& context, std::unique_ptr<tcp_service> service);
  ~rtsp_manager();

  // Main thread. 0 when the TCP listeners started, -1 when none could.
  // port2 equal to port1 opens one listener.
  int start(int port1, int port2);
  int stop();
  void close_all();

  // One RTP or RTCP packet of a stream's output to every client that plays
  // it; instant: what an RTP packet's time names on the 90 kHz capture
  // clock. Output threads; the packet is valid for the call only.
  void send_rtp(int stream, bool is_video, bool is_rtcp, const uint8_t* packet, size_t length, int64_t instant);

  long connection_count() const { return connection_count_.load(std::memory_order_relaxed); }
  int udp_base_port() const { return udp_base_port_; }

  // Closes the connections whose sessions went silent past their timeout
  // (rtsp_user::expire_session); the close then ends their sessions, and
  // answers the DESCRIBEs whose stream got its description or whose wait is
  // over. The manager's sweep thread calls it a few times a second.
  void close_silent_sessions(int64_t now_ms);
  // Reads what clients sent to the server's RTCP ports (at most a bounded
  // batch per call): a report from a UDP session's client keeps its session
  // alive, as its requests do. The sweep thread calls it when a port has data.
  void take_rtcp(int socket_index, int64_t now_ms);

  // A sender report of the track made now (see sender_report_time); the
  // fan-out's, for a player before its first packet of the track. Any thread.
  bool report_now(int stream, bool is_video, std::vector<uint8_t>& out) override;

  void on_accept(conn_id id, int port) override;
  void on_close(conn_id id) override;
  void on_data(conn_id id, varn::shared_buffer& chunk) override;

 private:
  // One track of a stream, as one continuous source for its players.
  struct track {
    std::mutex lock;  // held from the splice through the send, so packets leave in the order spliced
    rtp_splice splice;
    // Taken on its own, never while another lock is sought: the fan-out asks
    // for both tracks' reports while it holds one track's lock.
    std::mutex reports_lock;
    sender_report_time reports;
    std::vector<uint8_t> packet;
  };

  void bind_udp(unsigned buffer_size);
  // kind: the encoding the track's source carries.
  void deliver(int stream, bool is_video, bool is_rtcp, const uint8_t* packet, size_t length,
               const std::string& kind);
  void sweep();

  std::unique_ptr<tcp_service> service_;
  rtsp_context context_;
  simple_udp udp_[4];
  int udp_base_port_ = -1;
  std::unordered_map<conn_id, std::shared_ptr<rtsp_user>> clients_;
  std::recursive_mutex clients_lock_;
  std::atomic<long> connection_count_{0};
  rtp_fanout fanout_[rtsp_stream_count];
  rtsp_multicast_sender multicast_[rtsp_stream_count];
  track tracks_[rtsp_stream_count][2];  // audio, video
  std::string cnames_[rtsp_stream_count];  // what each stream's reports name its tracks' source
  std::mutex sweep_lock_;
  bool sweep_stop_ = false;
  std::thread sweep_thread_;
};
