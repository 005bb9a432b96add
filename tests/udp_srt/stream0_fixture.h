// Stream 0 set up for the own TS muxer (H.264 320x240, 30 fps, video only)
// with its service name and PIDs, driven through the output manager.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "capture/frame_sink.h"
#include "core/config/config.h"
#include "tests/support/host_fixture.h"

class stream0_outputs : public host_fixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // muxer_start, then seconds of pictures (at once, or at 30 per second),
  // then waits until the UDP sender's queue has drained, then muxer_stop.
  void run_cycle(int seconds, bool real_time);
  // The pictures alone, for a test that starts and stops the cycle itself.
  void feed(int seconds, bool real_time);

  std::string save(const std::string& name, const std::vector<uint8_t>& data);
  // ffprobe's programme and stream entries of a file or URL ("flat" format).
  std::string probe(const std::string& input, const std::vector<std::string>& extra = {});
  // The programme, PIDs, service name and provider stream 0 is set up with.
  static void expect_programme(const std::string& probe);

  frame_sink saved_;
};
