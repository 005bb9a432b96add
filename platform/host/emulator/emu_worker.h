// One encoder worker per started stream: replays the stream's encoded loop in
// real time with fresh 90 kHz timestamps.
#pragma once
#include "platform/host/emulator/emu_encoder.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace emu {

class driver;

// The stream's loop (get_encoded_loop), encoded on a thread of its own below
// the program's priority: it is the SoC's work, done once per format, and on
// a busy machine it must not starve the box's own threads, as the hardware
// never would. The encoder's threads inherit the priority. A loop already
// cached is returned on the caller's thread.
std::shared_ptr<const encoded_loop> encode_loop_below_program(const stream_format& format, std::string& err,
                                                              const loop_stop& stop);

class stream_worker {
 public:
  stream_worker(driver& owner, const stream_format& format, uint32_t stream_type);
  ~stream_worker();  // stops and joins
  void stop();

 private:
  void run();

  driver& owner_;
  stream_format format_;
  uint32_t type_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace emu
