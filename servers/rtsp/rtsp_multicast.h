// Multicast delivery of the streams whose rtsp_enable is 2: four sockets per
// stream, opened by the first PLAY and closed when the last TEARDOWN gives
// its reference back.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/net/simple_udp.h"
#include "servers/rtsp/rtsp_settings.h"

class rtsp_multicast_table {
 public:
  // -2 bad index, -3 neither port pair usable, -1 stream not multicast,
  // 1 already open (one more reference), 0 (re)opened. Dispatcher thread.
  int open(int group, int stream, int video_rtp, int video_rtcp, int audio_rtp, int audio_rtcp,
           const rtsp_settings& settings);
  // -2 bad index, else 0. Dispatcher thread.
  int release(int group, int stream);
  // -2 bad index, -1 not open, else 0 (also when nothing could be sent).
  // Output threads.
  int send(int group, int stream, bool is_video, bool is_rtcp, const uint8_t* packet, size_t length);

  int references(int stream);
  bool active(int stream);
  // Destination of one socket (0 video RTP .. 3 audio RTCP), "" when closed.
  std::string destination(int stream, int socket);

 private:
  struct record {
    std::string address;
    int ports[4] = {0, 0, 0, 0};
  };
  // Every member of a stream is used under its own lock, so a send never sees
  // a socket or destination that an open or release is changing.
  struct stream_entry {
    std::mutex lock;
    bool active = false;
    int count = 0;
    record last;  // address and ports the sockets were opened for; 0 = not open
    simple_udp sockets[4];
    sockaddr_in destinations[4]{};
    void close_sockets();
  };
  stream_entry streams_[rtsp_stream_count];
};

// The process-wide table.
rtsp_multicast_table& rtsp_multicast();
