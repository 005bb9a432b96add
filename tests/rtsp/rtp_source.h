// A short real H.264 or H.265 stream packetized by libavformat's "rtp" muxer,
// kept in memory and replayed in real time into the RTSP server through the
// outputs' calls (store_sdp, rtsp_push_rtp).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct rtp_clip {
  struct packet {
    int64_t at_ms;  // send time from the start of the clip
    std::string bytes;
  };
  std::string sdp;
  bool mpegts = false;
  std::vector<packet> packets;  // RTP only
  int64_t duration_ms = 0;
  uint32_t duration_ticks = 0;  // in the RTP clock of the clip
  bool audio = false;
};

// codec_name: "libx264" or "libx265". With mpegts the pictures are carried in
// MPEG-TS over RTP ("rtp_mpegts"). Empty clip on failure (reason in error).
rtp_clip make_rtp_clip(const char* codec_name, int width, int height, int fps, int seconds, std::string& error,
                       bool mpegts = false);

// 48 kHz stereo AAC ("aac" encoder) of the given length, as RTP.
rtp_clip make_rtp_aac_clip(int seconds, std::string& error);

// Replays clips in a loop, each into its stream, with sequence numbers and
// RTP timestamps continued across loops, until stopped. MPEG-TS clips are
// played once (the timestamps inside the TS would jump back).
class rtp_replayer {
 public:
  void add(int stream, const rtp_clip* clip) { feeds_.push_back({stream, clip}); }
  void start();
  void stop();
  ~rtp_replayer() { stop(); }

 private:
  struct feed {
    int stream;
    const rtp_clip* clip;
  };
  void run();
  std::vector<feed> feeds_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};
