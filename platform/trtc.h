// Port of the TRTC room SDK: the calls and callbacks the TRTC publisher uses.
//
// On the board the box back end binds the vendor SDK; in host mode a stand-in
// keeps room and channel state, counts what it is given and calls back on a
// thread of its own, as the SDK does. 0 is success for every call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace trtc {

// The main (high quality) video stream of the local user.
constexpr int stream_type_video_high = 2;
constexpr int scene_video_call = 0;
constexpr int role_anchor = 0;

struct init_params {
  std::string log_path;  // empty: no log
  bool flag = false;
};

struct enter_room_params {
  uint32_t sdk_app_id = 0;
  std::string user_id;
  std::string user_sig;  // secret: never logged
  uint32_t room_id = 0;  // numeric room, 0 when str_room_id names it
  std::string str_room_id;
  int scene = scene_video_call;
  int role = role_anchor;
};

// The local audio channel: {1, 48000, 20, 51200, true} as the publisher asks.
struct audio_channel_params {
  int first = 1;
  int sample_rate = 48000;
  int frame_ms = 20;
  int fourth = 51200;
  bool flag = true;
};

// 16-bit PCM; the data is lent for the call.
struct audio_frame {
  const uint8_t* data = nullptr;
  size_t length = 0;
  int sample_rate = 0;
  int channels = 1;
  int bits_per_sample = 16;
  uint32_t timestamp_ms = 0;
};

// One H.264 access unit (Annex B); the data is lent for the call.
struct video_frame {
  const uint8_t* data = nullptr;
  size_t length = 0;
  uint32_t timestamp_ms = 0;
  uint32_t second_ms = 0;
  bool key_frame = false;
  uint32_t zero_a = 0;
  uint32_t zero_b = 0;
  bool last_flag = false;
};

struct local_statistic {
  uint32_t video_bitrate_sent = 0;
  uint32_t audio_bitrate_sent = 0;
  uint32_t video_frame_rate_sent = 0;
  uint32_t video_frame_rate_received = 0;
  int32_t stream_type = 0;
};

struct remote_statistic {
  std::string user_id;
  uint32_t video_packet_loss = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t video_frame_rate = 0;
  uint32_t video_bitrate = 0;
  uint32_t audio_packet_loss = 0;
  uint32_t audio_sample_rate = 0;
  uint32_t audio_bitrate = 0;
  int32_t stream_type = 0;
};

struct statistics {
  uint32_t up_loss = 0;
  uint32_t down_loss = 0;
  uint32_t rtt = 0;
  std::vector<local_statistic> local;
  std::vector<remote_statistic> remote;
};

// Callbacks of one cloud object; they arrive on the SDK's threads.
class cloud_delegate {
 public:
  virtual ~cloud_delegate() = default;
  virtual void OnError(int code) = 0;
  virtual void OnConnectionStateChange(int old_state, int new_state) = 0;
  virtual void OnEnterRoom() = 0;
  virtual void OnExitRoom() = 0;
  virtual void OnLocalAudioChannelCreated() = 0;
  virtual void OnLocalAudioChannelDestroyed() = 0;
  virtual void OnLocalVideoChannelCreated() = 0;
  virtual void OnLocalVideoChannelDestroyed() = 0;
  virtual void OnRequestChangeVideoEncodeBitrate(int type, int bps) = 0;
  virtual void OnRemoteUserEnterRoom(const std::string& user_id) = 0;
  virtual void OnRemoteUserExitRoom(const std::string& user_id) = 0;
  virtual void OnRemoteAudioAvailable(const std::string& user_id, bool available) = 0;
  virtual void OnRemoteVideoAvailable(const std::string& user_id, bool available) = 0;
  virtual void OnRemoteVideoReceived(const std::string& user_id) = 0;
  virtual void OnRemoteAudioReceived(const std::string& user_id) = 0;
  virtual void OnRemoteMixedAudioReceived() = 0;
  virtual void OnNetworkQuality(const std::string& user_id, int quality) = 0;
  virtual void OnStatistics(const statistics& stats) = 0;
};

// One SDK object bound to one delegate. Calls come from the publisher's thread.
class cloud {
 public:
  virtual ~cloud() = default;
  virtual int EnterRoom(const enter_room_params& params) = 0;
  virtual int CreateLocalAudioChannel(const audio_channel_params& params) = 0;
  virtual int CreateLocalVideoChannel(int stream_type) = 0;
  virtual int SendAudioFrame(const audio_frame& frame) = 0;
  virtual int SendVideoFrame(int stream_type, const video_frame& frame) = 0;
  virtual int DestroyLocalVideoChannel(int stream_type) = 0;
  virtual int DestroyLocalAudioChannel() = 0;
  virtual int ExitRoom() = 0;
};

// Once per process before the first Create.
int Initialize(const init_params& params);
// A new SDK object whose callbacks go to delegate (which must outlive it);
// null when the SDK is not available in this build.
cloud* Create(cloud_delegate* delegate);
// Ends the object and its callbacks: none arrives after Destroy returns.
void Destroy(cloud* object);

}  // namespace trtc
}  // namespace platform
