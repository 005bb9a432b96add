// Host-mode stand-in for the GB28181 client library: instances keep what they
// were told, register on a thread of their own (a short while after start, as
// a platform would answer) and count the video frames and G.711 frames pushed.
#include "platform/gb28181.h"
#include "platform/host/vendor_standins.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// Each call takes an integer handle, looks up its instance in one process-wide registry and
// records arguments and frame counts in that instance's report, which gb28181_state later copies
// out. One mutex guards the map, the reports and the totals. A successful start sets the state to
// registering and launches a thread that turns it into registered after 100 ms, unless the state
// has changed or the instance is gone by then. Deletion takes the instance out of the map under
// the mutex but joins that thread outside it, because the thread needs the same mutex to finish.
struct instance {
  emu::gb28181_instance_report report;
  bool started = false;
  bool have_video = false, have_audio = false;
  std::thread registrar;
};

// The totals are kept apart from the instances, so they still include the frames of instances
// already deleted.
struct registry {
  std::mutex mutex;
  std::condition_variable wake;
  std::map<int, std::unique_ptr<instance>> live;
  int next_handle = 0;
  uint64_t created = 0, deleted = 0, video_frames = 0, audio_frames = 0;
  // Nonzero makes GB28181_start fail with this value.
  int start_result = 0;
};

// Allocated once and never freed, so a thread still running at process exit does not meet a
// destroyed mutex or map.
registry& reg() {
  static auto* r = new registry;
  return *r;
}

// Under reg().mutex.
instance* find(int handle) {
  // The pointer is good only while the mutex is held: once it is released, GB28181_delete may take
  // the instance away.
  auto it = reg().live.find(handle);
  return it == reg().live.end() ? nullptr : it->second.get();
}

// With codec 1002 any buffer counts as a key picture. Otherwise the NAL type is read from the byte
// after a 00 00 01 start code, with the H.265 header layout for 265 and the H.264 one for other
// codecs. Buffers under four bytes hold no match.
bool holds_key_picture(int codec, const uint8_t* p, size_t n) {
  if (codec == 1002) return true;
  for (size_t i = 0; i + 3 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    // H.264: 0x65 & 0x1f is 5, an IDR slice. H.265: 0x26 >> 1 is 19, inside 16 to 21, the random
    // access pictures.
    int type = codec == 265 ? (p[i + 3] >> 1) & 0x3f : p[i + 3] & 0x1f;
    if (codec == 265 ? (type >= 16 && type <= 21) : type == 5) return true;
  }
  return false;
}

// Compares with the previous frame, not the highest seen: 3000, 2000, 2500 counts one step back.
// Equal times are accepted, and the have flag keeps a first frame from being compared with the
// initial value.
void note_time(instance& in, bool video, uint32_t ts) {
  bool& have = video ? in.have_video : in.have_audio;
  uint32_t& last = video ? in.report.last_video_ts : in.report.last_audio_ts;
  if (have && ts < last) in.report.time_backwards++;
  have = true;
  last = ts;
}

}  // namespace

int GB28181_new() {
  std::lock_guard<std::mutex> lock(reg().mutex);
  // Handles start at 0 and are not reused, even after gb28181_reset.
  int handle = reg().next_handle++;
  auto in = std::make_unique<instance>();
  in->report.handle = handle;
  reg().live[handle] = std::move(in);
  reg().created++;
  std::printf("gb28181 stand-in: instance %d\n", handle);
  std::fflush(stdout);
  return handle;
}

void GB28181_setVideoCodecid(int handle, const std::string& video_session, int stream_id) {
  std::lock_guard<std::mutex> lock(reg().mutex);
  if (instance* in = find(handle)) {
    in->report.video_session = video_session;
    in->report.stream_id = stream_id;
  }
}

int GB28181_start(int handle, const std::string& server_addr, const std::string& server_port,
                  const std::string& server_id, const std::string& user_id, const std::string& user_pwd, int codec,
                  int transport) {
  std::lock_guard<std::mutex> lock(reg().mutex);
  instance* in = find(handle);
  if (!in) return -1;
  emu::gb28181_instance_report& r = in->report;
  r.server_addr = server_addr;
  r.server_port = server_port;
  r.server_id = server_id;
  r.user_id = user_id;
  // Only whether a password was given is kept, not its text.
  r.pwd_given = !user_pwd.empty();
  r.codec = codec;
  r.transport = transport;
  std::printf("gb28181 stand-in: instance %d registers with %s:%s as %s, codec %d\n", handle, server_addr.c_str(),
              server_port.c_str(), user_id.c_str(), codec);
  std::fflush(stdout);
  // The arguments are already recorded, so a refused start shows in the report too. A repeated
  // start must stop here: assigning to a registrar that is still joinable would terminate the
  // process. Since started stays set after a stop, an instance starts once.
  if (reg().start_result != 0 || in->started) return reg().start_result != 0 ? reg().start_result : -1;
  in->started = true;
  r.state = emu::gb28181_registering;
  // The platform's answer comes on the library's own thread a moment later.
  in->registrar = std::thread([handle] {
    // Waits for GB28181_start to release the mutex, so the caller's start is complete before the
    // state can move on.
    std::unique_lock<std::mutex> lock(reg().mutex);
    reg().wake.wait_for(lock, std::chrono::milliseconds(100), [handle] {
      instance* i = find(handle);
      return !i || i->report.state != emu::gb28181_registering;
    });
    instance* i = find(handle);
    if (i && i->report.state == emu::gb28181_registering) i->report.state = emu::gb28181_registered;
  });
  return 0;
}

void GB28181_registertime(int handle, int seconds) {
  std::lock_guard<std::mutex> lock(reg().mutex);
  if (instance* in = find(handle)) in->report.register_s = seconds;
}

void GB28181_heartbeattime(int handle, int seconds) {
  std::lock_guard<std::mutex> lock(reg().mutex);
  if (instance* in = find(handle)) in->report.heartbeat_s = seconds;
}

void GB28181_pushvideo(int handle, const uint8_t* data, size_t length, uint32_t pts, uint32_t dts) {
  std::lock_guard<std::mutex> lock(reg().mutex);
  instance* in = find(handle);
  if (!in) return;
  emu::gb28181_instance_report& r = in->report;
  r.video_frames++;
  reg().video_frames++;
  r.video_bytes += length;
  if (data && holds_key_picture(r.codec, data, length)) r.key_frames++;
  // A frame adds at most one to bad_frames however many conditions it meets, and it is still in
  // the frame and byte counts.
  if (!in->started || r.state == emu::gb28181_stopped || !data || length == 0 || pts != dts) r.bad_frames++;
  note_time(*in, true, pts);
}

void GB28181_pushaudio(int handle, const uint8_t* data, size_t length, uint32_t pts, uint32_t dts) {
  std::lock_guard<std::mutex> lock(reg().mutex);
  instance* in = find(handle);
  if (!in) return;
  emu::gb28181_instance_report& r = in->report;
  r.audio_frames++;
  reg().audio_frames++;
  r.audio_bytes += length;
  if (!in->started || r.state == emu::gb28181_stopped || !data || length == 0 || pts != dts) r.bad_frames++;
  note_time(*in, false, pts);
}

int GB28181_getstate(int handle) {
  std::lock_guard<std::mutex> lock(reg().mutex);
  instance* in = find(handle);
  return in ? in->report.state : emu::gb28181_no_instance;
}

void GB28181_stop(int handle) {
  std::lock_guard<std::mutex> lock(reg().mutex);
  // The instance stays in the map with its counts until it is deleted; the notify ends a pending
  // registration wait early.
  if (instance* in = find(handle)) in->report.state = emu::gb28181_stopped;
  reg().wake.notify_all();
}

void GB28181_delete(int handle) {
  std::unique_ptr<instance> gone;
  {
    std::lock_guard<std::mutex> lock(reg().mutex);
    auto it = reg().live.find(handle);
    if (it == reg().live.end()) return;
    it->second->report.state = emu::gb28181_stopped;
    gone = std::move(it->second);
    reg().live.erase(it);
    reg().deleted++;
    reg().wake.notify_all();
  }
  // Not joinable when no start was accepted.
  if (gone->registrar.joinable()) gone->registrar.join();
  std::printf("gb28181 stand-in: instance %d deleted\n", handle);
  std::fflush(stdout);
}

}  // namespace platform

namespace emu {

gb28181_report gb28181_state() {
  using platform::reg;
  std::lock_guard<std::mutex> lock(reg().mutex);
  gb28181_report r;
  r.created = reg().created;
  r.deleted = reg().deleted;
  r.video_frames = reg().video_frames;
  r.audio_frames = reg().audio_frames;
  for (auto& entry : reg().live) r.live.push_back(entry.second->report);
  return r;
}

// Stays in force for later starts until changed or reset.
void gb28181_set_start_result(int code) {
  std::lock_guard<std::mutex> lock(platform::reg().mutex);
  platform::reg().start_result = code;
}

// Touches live instances only. One forced out of registering keeps the forced state, as the
// registrar checks again before it writes.
void gb28181_force_state(int state) {
  std::lock_guard<std::mutex> lock(platform::reg().mutex);
  for (auto& entry : platform::reg().live) entry.second->report.state = state;
  platform::reg().wake.notify_all();
}

// Live instances keep their reports and counts, so the totals may afterwards be lower than the sum
// over them.
void gb28181_reset() {
  std::lock_guard<std::mutex> lock(platform::reg().mutex);
  platform::reg().start_result = 0;
  platform::reg().created = platform::reg().deleted = 0;
  platform::reg().video_frames = platform::reg().audio_frames = 0;
}

}  // namespace emu
