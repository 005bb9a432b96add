// Knobs and counters of the host-mode stand-ins for the TRTC SDK and the
// GB28181 client library, for the emulator's control channel and for tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

// ---- TRTC ------------------------------------------------------------------------
struct trtc_counts {
  uint64_t video_frames = 0;
  uint64_t key_frames = 0;      // frames flagged as key pictures
  uint64_t idr_frames = 0;      // frames that hold an IDR slice
  uint64_t video_bytes = 0;
  uint64_t audio_chunks = 0;
  uint64_t audio_bytes = 0;
  uint64_t bad_frames = 0;      // no start code, a key flag that disagrees with the slices, a chunk not 20 ms mono 16-bit
  uint64_t time_backwards = 0;  // a frame whose timestamp is older than the one before it
  uint64_t callbacks = 0;       // callbacks delivered
};

struct trtc_cloud_report {
  int id = 0;
  uint32_t app_id = 0;
  uint32_t room_id = 0;
  std::string str_room_id;
  std::string user_id;
  bool sig_given = false;
  bool entered = false;  // EnterRoom was called
  bool in_room = false;
  bool audio_channel = false;
  bool video_channel = false;
  int audio_rate = 0;  // of the last chunk
  trtc_counts counts;
};

struct trtc_report {
  uint64_t initialized = 0;
  uint64_t created = 0;
  uint64_t destroyed = 0;
  trtc_counts total;  // every cloud of the process, destroyed ones included
  std::vector<trtc_cloud_report> live;
};

trtc_report trtc_state();
// Result of every later SendVideoFrame and SendAudioFrame (0 accepts).
void trtc_set_send_result(int code);
// Non-zero: EnterRoom answers with this error instead of entering.
void trtc_set_refuse_enter(int code);
// Callbacks on every live cloud, as the SDK would deliver them.
void trtc_raise_error(int code);
void trtc_change_connection(int old_state, int new_state);
// remote_user: the user id a viewer in the room chose.
void trtc_deliver_statistics(const std::string& remote_user = "viewer");
// Forgets the knobs and the counts (tests).
void trtc_reset();

// ---- GB28181 ------------------------------------------------------------------------
// States the stand-in reports through GB28181_getstate.
enum gb28181_standin_state : int {
  gb28181_created = 0,
  gb28181_registering = 1,
  gb28181_registered = 2,
  gb28181_stopped = 3,
  gb28181_no_instance = -1,
};

struct gb28181_instance_report {
  int handle = -1;
  std::string video_session;
  int stream_id = -1;
  std::string server_addr, server_port, server_id, user_id;
  bool pwd_given = false;
  int codec = 0;
  int transport = 0;
  int register_s = 0;
  int heartbeat_s = 0;
  int state = gb28181_created;
  uint64_t video_frames = 0;
  uint64_t key_frames = 0;  // frames that hold an IDR picture (every MJPEG picture)
  uint64_t video_bytes = 0;
  uint64_t audio_frames = 0;
  uint64_t audio_bytes = 0;
  uint32_t last_video_ts = 0;
  uint32_t last_audio_ts = 0;
  uint64_t time_backwards = 0;
  uint64_t bad_frames = 0;  // pushed before a successful start or after stop, or empty
};

struct gb28181_report {
  uint64_t created = 0;
  uint64_t deleted = 0;
  uint64_t video_frames = 0;  // every instance of the process
  uint64_t audio_frames = 0;
  std::vector<gb28181_instance_report> live;
};

gb28181_report gb28181_state();
// Non-zero: GB28181_start answers this instead of 0.
void gb28181_set_start_result(int code);
// The state every live instance reports from now on, as if the platform moved it.
void gb28181_force_state(int state);
void gb28181_reset();

}  // namespace emu
