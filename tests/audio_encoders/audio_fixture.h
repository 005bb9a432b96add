// A clean configuration and the encoded audio the routers hand on, collected
// from the private-format hook.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "capture/audio_path.h"
#include "capture/frame_sink.h"
#include "core/config/config.h"
#include "tests/support/host_fixture.h"

struct routed_audio {
  int kind = 0;
  int rate = 0;
  uint64_t pts = 0;
  std::vector<uint8_t> data;
};

class audio_fixture : public host_fixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The frames of one private-format kind, in the order they came.
  std::vector<routed_audio> of_kind(int kind) const;
  static std::vector<std::vector<uint8_t>> payloads(const std::vector<routed_audio>& frames);

  audio_path_steps saved_steps_;
  frame_sink saved_outputs_;
  frame_sink saved_web_;
  static std::mutex lock_;
  static std::vector<routed_audio>* routed_;
  std::vector<routed_audio> got_;
};
