// trtc_muxer: publishes one stream into a TRTC room as an anchor.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "outputs/publish/trtc_sender.h"

class trtc_muxer {
 public:
  // Main thread: stores the settings and connects.
  void open(int index, int app_id, const std::string& room_id, int room_id_type, const std::string& user_id,
            const std::string& user_sig, int sample_rate);
  // Main thread: a new sender and SDK object, and a new EnterRoom.
  void connect();
  // Main thread; 0 when nothing was sent. A sender that keeps failing after an
  // error is replaced (a new SDK object enters the room again).
  int write_video(int codec, const uint8_t* data, size_t length, int kind, uint64_t pts);
  int write_audio(const uint8_t* data, size_t length, uint64_t pts, int sample_rate);
  // Main thread: leaves the room; the sender stays until the next connect.
  void close();

  // The current sender, for readers on other threads (may be empty).
  std::shared_ptr<TRTCSender> current();

 private:
  std::mutex sender_mutex_;  // guards sender against readers on other threads
  std::shared_ptr<TRTCSender> sender;
  int index = 0;
  int app_id = 0;
  std::string room_id;
  std::string user_id;
  std::string user_sig;  // secret: never logged
  int sample_rate = 48000;
  int room_id_type = 0;
};

// The room the settings select: a numeric room when the text is all digits
// (an empty text counts) and the type is 0, 0 becoming 8000; otherwise by name.
// A numeric room beyond 32 bits names no room (fits is false).
struct trtc_room {
  uint32_t number = 0;
  std::string name;
  bool fits = true;
};
trtc_room trtc_room_for(const std::string& room_id, int room_id_type);
