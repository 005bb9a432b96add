// muxer_manager: the process-wide owner of every stream output, built and torn down each cycle.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "outputs/muxer_slot.h"
#include "outputs/publish_threads.h"

constexpr int muxer_stream_count = 9;

// The nine slots of a stream, one per output kind. The push slot serves the
// RTMP or the RTSP push, whichever the URL selects.
enum slot_kind : int {
  slot_ts,
  slot_flv,
  slot_push,
  slot_hls_ts,
  slot_rtp_video,
  slot_rtp_audio,
  slot_rtp_ts,
  slot_hls_fmp4,
  slot_fmp4,
};
constexpr int slot_kind_count = 9;

class muxer_manager {
 public:
  muxer_manager() = default;
  muxer_manager(const muxer_manager&) = delete;
  muxer_manager& operator=(const muxer_manager&) = delete;

  // Main thread, between encoding cycles.
  void start_stream(int group, int stream);
  void stop_stream(int group, int stream);

  muxer_slot& slot(int index, slot_kind kind) { return slots_[size_t(index)][size_t(kind)]; }

  // Routing of the frames into the outputs; main thread, inside a cycle.
  void write_video(int index, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts);
  void write_mjpeg(int index, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts);
  void write_aac(int group, const uint8_t* data, size_t length, uint64_t pts);
  void write_mp3(int group, const uint8_t* data, size_t length, uint64_t pts);
  void write_mp2(int group, const uint8_t* data, size_t length, uint64_t pts);
  void write_ac3(int group, const uint8_t* data, size_t length, uint64_t pts);
  void write_opus(int group, const uint8_t* data, size_t length, uint64_t pts);
  void write_flv_audio(int group, const uint8_t* data, size_t length, uint64_t pts, int codec);
  void write_g711(int group, const uint8_t* data, size_t length, uint64_t pts);
  void write_ts(int index, const uint8_t* data, size_t length);
  void write_rtp_ts(int index, const uint8_t* packet, size_t length);

  // The push slots for the publishing threads (installed by muxer_start).
  push_slot_port& push_slots() { return push_port_; }

 private:
  void write_audio_set(int group, const uint8_t* data, size_t length, uint64_t pts, bool (*in_set)(int));

  // The push slots as the streams' rtmp threads write them.
  class push_port : public push_slot_port {
   public:
    explicit push_port(muxer_manager& m) : m_(m) {}
    int write_video(int index, const uint8_t* data, size_t len, int kind, uint64_t pts) override;
    int write_audio(int index, const uint8_t* data, size_t len, uint64_t pts) override;
    std::string url(int index) override;
    bool audio_only(int index) override;

   private:
    muxer_manager& m_;
  };

  std::array<std::array<muxer_slot, slot_kind_count>, muxer_stream_count> slots_;
  push_port push_port_{*this};
};

muxer_manager& get_muxer_manager();
