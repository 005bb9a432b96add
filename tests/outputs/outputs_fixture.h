// A host root, a clean configuration record and a fake muxer behind the slots.
#pragma once
#include <memory>
#include <vector>

#include "capture/cycle_steps.h"
#include "core/config/config.h"
#include "outputs/i_muxer.h"
#include "outputs/muxer_slot.h"
#include "tests/support/host_fixture.h"

// What the fake muxers were asked to do, across every instance.
struct fake_muxer_log {
  int opens = 0;
  int live = 0;
  int open_result = 0;
  int write_result = 0;
  int flushes = 0;
  muxer_params last_params;
  std::vector<int> written_kinds;
  std::vector<std::vector<uint8_t>> written_data;
  std::vector<int64_t> written_pts;
};

fake_muxer_log& fake_log();
std::unique_ptr<i_muxer> make_fake_muxer();

class outputs_fixture : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    box_cfg() = box_config{};
    group_cfg() = group_config{};
    set_audio_encoders_open(0, true);  // a box whose audio encoders run
  }
  void TearDown() override {
    set_audio_encoders_open(0, false);
    box_cfg() = box_config{};
    group_cfg() = group_config{};
    host_fixture::TearDown();
  }
};

class fake_muxer_fixture : public outputs_fixture {
 protected:
  void SetUp() override {
    outputs_fixture::SetUp();
    fake_log() = fake_muxer_log{};
    set_muxer_factory_for_tests(make_fake_muxer);
  }
  void TearDown() override {
    set_muxer_factory_for_tests(nullptr);
    outputs_fixture::TearDown();
  }
};

// Parameters every open accepts: H.264 320x240 at 30 fps with AAC stereo.
muxer_params usable_params(int type);
