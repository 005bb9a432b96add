// Push targets that a fault run kills and starts again: nginx with its RTMP
// module, and srt-live-transmit listening for the box's SRT caller and
// relaying what it gets to a UDP port of ours.
#pragma once
#include "tests/support/nginx_rtmp.h"
#include "tests/support/process.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class push_peer {
 public:
  virtual ~push_peer() = default;
  virtual const char* name() const = 0;
  // The box.ini lines that make stream 0 push here.
  virtual std::string ini() const = 0;
  virtual bool start() = 0;
  // SIGKILL: no goodbye on any connection.
  virtual void kill() = 0;
  // True once the pushed stream reaches the peer (a new arrival since this call).
  virtual bool receiving(int timeout_s) = 0;
  // The codec names of the pushed streams as ffprobe reports them, one a line.
  virtual std::string probe_codecs() = 0;
};

class nginx_rtmp_peer final : public push_peer {
 public:
  explicit nginx_rtmp_peer(const std::string& dir);
  const char* name() const override { return "nginx-rtmp"; }
  std::string ini() const override;
  bool start() override;
  void kill() override;
  bool receiving(int timeout_s) override;
  std::string probe_codecs() override;

 private:
  std::string dir_;
  int port_;
  nginx_rtmp server_;
};

class srt_listener_peer final : public push_peer {
 public:
  explicit srt_listener_peer(const std::string& dir);
  ~srt_listener_peer() override;
  const char* name() const override { return "srt-live-transmit"; }
  std::string ini() const override;
  bool start() override;
  void kill() override;
  bool receiving(int timeout_s) override;
  std::string probe_codecs() override;

 private:
  std::string dir_;
  int srt_port_;
  int udp_fd_ = -1;
  int udp_port_ = 0;
  std::atomic<bool> on_{true};
  std::atomic<uint64_t> relayed_{0};
  std::mutex kept_mutex_;
  std::string kept_;  // what was relayed while kept_on_ is set
  std::atomic<bool> kept_on_{false};
  std::thread relay_;
  child_process proc_;
};
