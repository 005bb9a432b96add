// TRTCSender: room and channel state from the SDK's callbacks, the video send
// path with its error count, and the status and statistics texts.
#include "outputs/publish/trtc_sender.h"

#include <chrono>
#include <thread>

#include "capture/frame_router.h"
#include "core/client_text.h"
#include "core/log.h"
#include "core/xml_writer.h"
#include "outputs/publish/trtc_text_store.h"

namespace {

// Follows one SDK object through its life: once the room is entered, OnEnterRoom asks for the two
// channels, and their callbacks set the flags that must be true before a frame is handed over.
// Those flags, the last error and the error count are atomic because SDK threads and the main
// thread share them; the fields that feed the status text are under fields_mutex_. State changes
// end in UpdateStatus, which rebuilds the whole status text, while OnStatistics stores a text of
// its own. ExitRoom has to be called before destruction, because the destructor only waits for the
// room to be left.
constexpr int codec_h264 = 96;

// Shared by the senders of the whole process, so the totals go on through a reopen.
std::atomic<uint64_t> video_sent{0};
std::atomic<uint64_t> audio_sent{0};

}  // namespace

uint64_t trtc_video_sent_count() { return video_sent.load(); }
uint64_t trtc_audio_sent_count() { return audio_sent.load(); }
void trtc_count_video_sent() { video_sent++; }
void trtc_count_audio_sent() { audio_sent++; }

TRTCSender::~TRTCSender() {
  // Polls in_room, which OnExitRoom clears: at most 3 x 70 = 210 ms, and no wait when the room is
  // already left. It has to come before Destroy, after which that callback can no longer arrive.
  for (int i = 0; i < 3 && in_room; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(70));
  if (cloud) {
    platform::trtc::Destroy(cloud);  // no callback arrives after this
    cloud = nullptr;
  }
  trtc_clear_texts(index);
}

void TRTCSender::set_room_id(const std::string& id) {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  room_id = id;
}

int TRTCSender::connection_state_now() {
  std::lock_guard<std::mutex> lock(fields_mutex_);
  return connection_state;
}

int TRTCSender::SendVideo(int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) {
  if (codec != codec_h264) return 0;  // H.265 and MJPEG are not published
  if (kind == frame_kind_parameter_sets) {
    // Not sent: the key picture carries its parameter sets. Counts toward a reopen after an error.
    if (last_error != 0) {
      // last_error stays set after the first error, so each later parameter set counts, and a
      // successful frame puts the count back to 0. If no frame gets through, it runs 1, 2, 3 and
      // at 16 trtc_muxer::write_video replaces the sender.
      int count = ++m_trtc_error;
      log_error("SendVideo m_trtc_error %d count %d", last_error.load(), count);
    }
    return 0;
  }
  // Frames dropped here leave m_trtc_error alone, so after an error a sender that never gets back
  // into the room still reaches the reopen limit.
  if (!video_channel_created || !in_room || !cloud) return 0;
  platform::trtc::video_frame f;
  f.data = data;
  f.length = length;
  f.timestamp_ms = uint32_t(pts / 90);
  f.second_ms = uint32_t(pts / 90);
  f.key_frame = kind != frame_kind_delta;
  f.last_flag = kind == frame_kind_delta;
  // Counted before the call, so a frame the SDK refuses is in the total too.
  trtc_count_video_sent();
  int r = cloud->SendVideoFrame(platform::trtc::stream_type_video_high, f);
  if (r == 0) m_trtc_error = 0;
  return r;
}

void TRTCSender::ExitRoom() {
  // Cleared first so that SendVideo and write_audio stop at once, ahead of the channel callbacks.
  // in_room is left as it is: OnExitRoom clears it, and the destructor waits for that.
  video_channel_created = false;
  audio_channel_created = false;
  if (cloud) {
    bool was_in = in_room;
    log_info("%s inRoom:%d", "ExitRoom", was_in ? 1 : 0);
    if (was_in) {
      cloud->DestroyLocalVideoChannel(platform::trtc::stream_type_video_high);
      cloud->DestroyLocalAudioChannel();
      cloud->ExitRoom();
    }
  }
  trtc_clear_texts(index);
}

void TRTCSender::UpdateStatus() {
  xml_writer w;
  w.put_uint("audio_channel_created", audio_channel_created ? 1 : 0);
  w.put_uint("video_channel_created", video_channel_created ? 1 : 0);
  w.put_uint("in_room", in_room ? 1 : 0);
  {
    // Callers must not hold fields_mutex_: it is not recursive, so locking it again here would
    // deadlock. The callbacks therefore change their fields in an inner block that ends before
    // they call UpdateStatus.
    std::lock_guard<std::mutex> lock(fields_mutex_);
    w.put_string("room_id", room_id);
    w.put_int("error", error);
    w.put_int("connection_old_state", connection_old_state);
    w.put_int("connection_state", connection_state);
    w.put_string("network_quality_user_id", network_quality_user_id);
    w.put_int("network_quality", network_quality);
    w.put_int("request_change_video_encode_bitrate_type", request_change_video_encode_bitrate_type);
    w.put_int("request_change_video_encode_bitrate_bps", request_change_video_encode_bitrate_bps);
  }
  trtc_store_text(index, trtc_text_status, w.text());
}

void TRTCSender::OnError(int code) {
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    error = code;
  }
  // The code is kept twice: error under the lock for the status text, last_error for SendVideo to
  // read without it.
  last_error = code;
  log_error("TRTCCloud Error: %d occured!!!", code);
  UpdateStatus();
}

void TRTCSender::OnConnectionStateChange(int old_state, int new_state) {
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    connection_old_state = old_state;
    connection_state = new_state;
  }
  UpdateStatus();
}

void TRTCSender::OnEnterRoom() {
  log_info("%s", "OnEnterRoom");
  // Only the room is ready now: video and audio frames are still dropped until the callback for
  // their own channel sets its flag.
  in_room = true;
  UpdateStatus();
  if (!cloud) return;
  cloud->CreateLocalAudioChannel(platform::trtc::audio_channel_params{});
  cloud->CreateLocalVideoChannel(platform::trtc::stream_type_video_high);
}

void TRTCSender::OnExitRoom() {
  in_room = false;
  log_info("%s", "OnExitRoom");
  UpdateStatus();
}

void TRTCSender::OnLocalAudioChannelCreated() {
  audio_channel_created = true;
  log_info("%s", "OnLocalAudioChannelCreated");
  UpdateStatus();
}

void TRTCSender::OnLocalAudioChannelDestroyed() {
  audio_channel_created = false;
  log_info("%s", "OnLocalAudioChannelDestroyed");
  UpdateStatus();
}

void TRTCSender::OnLocalVideoChannelCreated() {
  video_channel_created = true;
  log_info("%s", "OnLocalVideoChannelCreated");
  UpdateStatus();
}

void TRTCSender::OnLocalVideoChannelDestroyed() {
  video_channel_created = false;
  log_info("%s", "OnLocalVideoChannelDestroyed");
  UpdateStatus();
}

// The encoder is not changed; the request is only shown.
void TRTCSender::OnRequestChangeVideoEncodeBitrate(int type, int bps) {
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    request_change_video_encode_bitrate_type = type;
    request_change_video_encode_bitrate_bps = bps;
  }
  UpdateStatus();
}

void TRTCSender::OnRemoteUserEnterRoom(const std::string& user_id) {
  // The id belongs to another participant, so it passes through client_text_for_log before it
  // reaches the log.
  log_info("%s User: %s", "OnRemoteUserEnterRoom", client_text_for_log(user_id).c_str());
}

void TRTCSender::OnRemoteUserExitRoom(const std::string& user_id) {
  log_info("%s User: %s", "OnRemoteUserExitRoom", client_text_for_log(user_id).c_str());
}

void TRTCSender::OnRemoteAudioAvailable(const std::string& user_id, bool available) {
  log_info("%s User: %s available: %d", "OnRemoteAudioAvailable", client_text_for_log(user_id).c_str(),
           available ? 1 : 0);
}

void TRTCSender::OnRemoteVideoAvailable(const std::string& user_id, bool available) {
  log_info("%s User: %s available: %d", "OnRemoteVideoAvailable", client_text_for_log(user_id).c_str(),
           available ? 1 : 0);
}

void TRTCSender::OnRemoteVideoReceived(const std::string& user_id) {
  log_debug("%s User: %s", "OnRemoteVideoReceived", client_text_for_log(user_id).c_str());
}

void TRTCSender::OnRemoteAudioReceived(const std::string& user_id) {
  log_debug("%s User: %s", "OnRemoteAudioReceived", client_text_for_log(user_id).c_str());
}

void TRTCSender::OnRemoteMixedAudioReceived() { log_debug("%s", "OnRemoteMixedAudioReceived"); }

void TRTCSender::OnNetworkQuality(const std::string& user_id, int quality) {
  {
    std::lock_guard<std::mutex> lock(fields_mutex_);
    // One slot serves all users and each report replaces the one before, so id and quality change
    // under the same lock to stay a pair.
    network_quality_user_id = user_id;
    network_quality = quality;
  }
  UpdateStatus();
}

void TRTCSender::OnStatistics(const platform::trtc::statistics& s) {
  // Built from s in a local writer, so fields_mutex_ is not needed.
  xml_writer w;
  w.put_uint("rtt", s.rtt);
  w.put_uint("up_loss", s.up_loss);
  w.put_uint("down_loss", s.down_loss);
  w.put_uint("local_statistic_array_size", uint32_t(s.local.size()));
  w.raw("<local_statistic_array>\r\n");
  // An empty list still gives a size of 0 and an empty array element; two streams get the ids 0
  // and 1.
  for (size_t i = 0; i < s.local.size(); ++i) {
    const auto& l = s.local[i];
    w.raw("<local_statistic id='" + std::to_string(i) + "'>\r\n");
    w.put_uint("video_bitrate_sent", l.video_bitrate_sent);
    w.put_uint("audio_bitrate_sent", l.audio_bitrate_sent);
    w.put_uint("video_frame_rate_sent", l.video_frame_rate_sent);
    w.put_uint("video_frame_rate_received", l.video_frame_rate_received);
    w.put_int("stream_type", l.stream_type);
    w.raw("</local_statistic>\r\n");
  }
  w.raw("</local_statistic_array>\r\n");
  w.put_uint("remote_statistic_array_size", uint32_t(s.remote.size()));
  w.raw("<remote_statistic_array>\r\n");
  // The ids start again at 0 and are only positions in this report; user_id tells whose stream it
  // is.
  for (size_t j = 0; j < s.remote.size(); ++j) {
    const auto& r = s.remote[j];
    w.raw("<remote_statistic id='" + std::to_string(j) + "'>\r\n");
    w.put_string("user_id", r.user_id);
    w.put_uint("video_packet_loss", r.video_packet_loss);
    w.put_uint("width", r.width);
    w.put_uint("height", r.height);
    w.put_uint("video_frame_rate", r.video_frame_rate);
    w.put_uint("video_bitrate", r.video_bitrate);
    w.put_uint("audio_packet_loss", r.audio_packet_loss);
    w.put_uint("audio_sample_rate", r.audio_sample_rate);
    w.put_uint("audio_bitrate", r.audio_bitrate);
    w.put_int("stream_type", r.stream_type);
    w.raw("</remote_statistic>\r\n");
  }
  w.raw("</remote_statistic_array>\r\n");
  trtc_store_text(index, trtc_text_statistics, w.text());
}
