// TRTCSender: the publisher's side of one TRTC SDK object. It follows room and
// channel state through the SDK's callbacks (on the SDK's threads), sends the
// H.264 frames, counts send errors and keeps the stream's status texts.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/trtc.h"

class TRTCSender : public platform::trtc::cloud_delegate {
 public:
  TRTCSender() = default;
  TRTCSender(const TRTCSender&) = delete;
  TRTCSender& operator=(const TRTCSender&) = delete;
  // Waits a little for the room to be left, then ends the SDK object.
  ~TRTCSender() override;

  // Main thread. 0 for frames that are not sent; else the SDK's result.
  int SendVideo(int codec, const uint8_t* data, size_t length, int kind, uint64_t pts);
  // Main thread: no frame is sent from now on; asks the SDK to leave the room.
  void ExitRoom();
  void UpdateStatus();

  void OnError(int code) override;
  void OnConnectionStateChange(int old_state, int new_state) override;
  void OnEnterRoom() override;
  void OnExitRoom() override;
  void OnLocalAudioChannelCreated() override;
  void OnLocalAudioChannelDestroyed() override;
  void OnLocalVideoChannelCreated() override;
  void OnLocalVideoChannelDestroyed() override;
  void OnRequestChangeVideoEncodeBitrate(int type, int bps) override;
  void OnRemoteUserEnterRoom(const std::string& user_id) override;
  void OnRemoteUserExitRoom(const std::string& user_id) override;
  void OnRemoteAudioAvailable(const std::string& user_id, bool available) override;
  void OnRemoteVideoAvailable(const std::string& user_id, bool available) override;
  void OnRemoteVideoReceived(const std::string& user_id) override;
  void OnRemoteAudioReceived(const std::string& user_id) override;
  void OnRemoteMixedAudioReceived() override;
  void OnNetworkQuality(const std::string& user_id, int quality) override;
  void OnStatistics(const platform::trtc::statistics& stats) override;

  std::atomic<bool> audio_channel_created{false};
  std::atomic<bool> video_channel_created{false};
  std::atomic<bool> in_room{false};
  int index = 0;
  platform::trtc::cloud* cloud = nullptr;
  int sample_rate = 48000;
  std::atomic<int> last_error{0};
  std::atomic<int> m_trtc_error{0};

  void set_room_id(const std::string& id);
  // The connection state the SDK last reported; any thread.
  int connection_state_now();

 private:
  // The fields below only feed the status text; callbacks and the main thread
  // both write them, so they are kept under fields_mutex_.
  std::mutex fields_mutex_;
  std::string room_id;
  int error = 0;
  int connection_old_state = 0;
  int connection_state = 0;
  std::string network_quality_user_id;
  int network_quality = 0;
  int request_change_video_encode_bitrate_type = 2;
  int request_change_video_encode_bitrate_bps = 0;
};

// Frames handed to the SDK since the first connect of the process. Any thread.
uint64_t trtc_video_sent_count();
uint64_t trtc_audio_sent_count();
void trtc_count_video_sent();
void trtc_count_audio_sent();
