// encoderd as a whole process on loopback ports, and the readers the fault
// runs watch it with: a raw HTTP-TS reader that keeps every byte and its
// longest silence, and the decoded frame times of what it kept.
#pragma once
#include "tests/support/process.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct fault_box {
  std::string root;
  int http_port = 0;
  int rtsp_port = 0;
  child_process proc;

  // Starts with the box.ini lines added to its ports and waits until the
  // live input is being encoded.
  bool start(const std::string& extra_ini);
  std::string url(const std::string& path) const;
  ~fault_box();
};

// Reads one HTTP stream over a plain socket on a thread of its own: the body
// is kept, and the longest time without a byte once the body began.
class stream_reader {
 public:
  // rcvbuf > 0 sets the socket's receive buffer before connecting.
  stream_reader(int port, const std::string& path, int rcvbuf = 0);
  ~stream_reader() { stop(); }
  // Stops reading for good (the socket stays open) or lets it read again.
  void pause(bool paused) { paused_ = paused; }
  void stop();
  bool closed_by_peer() const { return closed_by_peer_; }
  size_t bytes() const { return received_; }
  int64_t longest_silence_ms() const { return longest_silence_ms_; }
  // The body without the reply head.
  std::string body() const;

 private:
  void run(int port, std::string path, int rcvbuf);
  std::atomic<bool> on_{true};
  std::atomic<bool> paused_{false};
  std::atomic<bool> closed_by_peer_{false};
  std::atomic<size_t> received_{0};
  std::atomic<int64_t> longest_silence_ms_{0};
  std::string data_;
  std::thread thread_;
};

// The presentation times (s) of every video frame ffmpeg decodes from an
// MPEG-TS file; empty when it decodes none.
std::vector<double> decoded_frame_times(const std::string& ts_file);

// The largest step between consecutive frame times, in frame durations
// (the median step); 0 for fewer than three frames.
double largest_step_in_frames(const std::vector<double>& times);
