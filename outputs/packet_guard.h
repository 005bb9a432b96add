// The timestamps an output may hand libavformat. Its muxers assert on some
// sequences (an MP4 fragment whose last sample would end after the next one
// begins aborts the process), so every packet passes here first.
#pragma once
#include <cstdint>
#include <vector>

struct AVFormatContext;
struct AVPacket;

class packet_guard {
 public:
  // A fresh output with this many streams: nothing written yet.
  void reset(unsigned streams);

  // Before a packet of ctx goes to libavformat: a pts and a dts, the dts above
  // the stream's last one (not below it on a data stream, where libavformat
  // allows equal ones) and not before the previous packet of the stream ended
  // (its dts plus its duration), the pts not below the dts. A packet that
  // breaks a rule is moved later until it keeps them all (a missing pts
  // becomes the dts); false when it had to be.
  bool mend(const AVFormatContext* ctx, AVPacket* pkt);

  // Packets mended since the output opened.
  uint64_t mended() const { return mended_; }
  // How far the last packet's dts was moved later (0: not moved).
  int64_t last_move() const { return last_move_; }

 private:
  struct stream_times {
    bool written = false;
    int64_t last_dts = 0;
    int64_t end = 0;  // last_dts plus the last packet's duration
  };
  std::vector<stream_times> streams_;
  uint64_t mended_ = 0;
  int64_t last_move_ = 0;
};
