// Shared pieces of the vendor publishing tests: a host root with default
// settings and the stand-ins' counters forgotten, polling, and frames.
#pragma once
#include "tests/support/host_fixture.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/config/config_io.h"
#include "core/log.h"
#include "platform/host/vendor_standins.h"

class vendor_fixture : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    config_set_defaults();
    emu::trtc_reset();
    emu::gb28181_reset();
    // No output of any stream but the ones a test switches on.
    for (auto& s : group_cfg().streams) {
      s.http_ts_enable = s.http_hls_enable = s.http_flv_enable = s.rtsp_enable = 0;
      s.http_hls_fmp4_enable = s.http_fmp4_enable = s.rtmp_enable = s.rtmp_publish_enable = 0;
      s.trtc_publish_enable = s.whip_publish_enable = 0;
    }
  }
  void TearDown() override {
    emu::trtc_reset();
    emu::gb28181_reset();
    host_fixture::TearDown();
  }
};

inline bool wait_until(const std::function<bool()>& cond, int timeout_ms = 5000) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Annex B pieces as the encoder delivers them.
inline std::vector<uint8_t> h264_parameter_sets() {
  return {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
}
inline std::vector<uint8_t> h264_key_picture() {
  return {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
}
inline std::vector<uint8_t> h264_delta_picture() { return {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x04}; }
inline std::vector<uint8_t> h265_key_picture() {
  return {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x00};
}
inline std::vector<uint8_t> jpeg_picture() { return {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0xff, 0xd9}; }

// The live TRTC SDK object made last, as the stand-in saw it.
inline bool newest_cloud(emu::trtc_cloud_report& out) {
  emu::trtc_report r = emu::trtc_state();
  if (r.live.empty()) return false;
  out = r.live.back();
  return true;
}
