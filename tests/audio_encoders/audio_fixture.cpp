/*
 * Gives each audio test default settings and catches encoded audio by installing its own web sink,
 * whose callback copies frames into the running test's vector. SetUp saves the process-wide steps
 * and sinks before replacing them; TearDown closes the encoders, detaches the vector and puts the
 * saved ones back. One mutex guards the vector between the callback and of_kind.
 */
#include "tests/audio_encoders/audio_fixture.h"

#include "capture/cycle_steps.h"

std::mutex audio_fixture::lock_;
// Null while no fixture is set up, so the sink drops frames that come when no vector is there to
// take them.
std::vector<routed_audio>* audio_fixture::routed_ = nullptr;

void audio_fixture::SetUp() {
  host_fixture::SetUp();
  saved_steps_ = audio_path();
  saved_outputs_ = *current_frame_sink(frame_sink_place::outputs);
  audio_path() = audio_path_steps{};
  install_frame_sink(frame_sink_place::outputs, frame_sink{});
  box_cfg() = box_config{};
  group_cfg() = group_config{};
  routed_ = &got_;
  saved_web_ = *current_frame_sink(frame_sink_place::web);
  frame_sink web;
  web.audio = [](int, int kind, const uint8_t* data, size_t length, uint64_t pts, int rate) {
    std::lock_guard<std::mutex> lock(lock_);
    if (routed_) routed_->push_back(routed_audio{kind, rate, pts, std::vector<uint8_t>(data, data + length)});
  };
  install_frame_sink(frame_sink_place::web, web);
}

void audio_fixture::TearDown() {
  close_audio_encoders();
  {
    std::lock_guard<std::mutex> lock(lock_);
    routed_ = nullptr;
  }
  audio_path() = saved_steps_;
  install_frame_sink(frame_sink_place::outputs, saved_outputs_);
  install_frame_sink(frame_sink_place::web, saved_web_);
  box_cfg() = box_config{};
  group_cfg() = group_config{};
  host_fixture::TearDown();
}

std::vector<routed_audio> audio_fixture::of_kind(int kind) const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<routed_audio> out;
  for (const auto& a : got_)
    if (a.kind == kind) out.push_back(a);
  return out;
}

std::vector<std::vector<uint8_t>> audio_fixture::payloads(const std::vector<routed_audio>& frames) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& f : frames) out.push_back(f.data);
  return out;
}
