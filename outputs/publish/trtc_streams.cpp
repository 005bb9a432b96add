// Nine TRTC publishers, one per stream, opened and closed with the stream's outputs.
#include "outputs/publish/trtc_streams.h"

#include <array>
#include <atomic>
#include <mutex>

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "outputs/publish/trtc_muxer.h"

namespace {

// Keeps one muxer and two sent counters per stream and routes each call to them by index. Start
// opens the muxer from the stream's config, writes pass media through it and credit what was sent,
// and stop closes it. Status calls may read the counters meanwhile, so they are atomic. An index
// outside 0 to 8 does nothing, or reads as default counters.
constexpr int stream_count = 9;

struct stream_publisher {
  trtc_muxer muxer;
  // Nothing here resets the counts, so they run on across a stop and a new start.
  std::atomic<uint64_t> video_sent{0};
  std::atomic<uint64_t> audio_sent{0};
};

std::array<stream_publisher, stream_count>& publishers() {
  static auto* p = new std::array<stream_publisher, stream_count>;  // SDK threads may outlive exit
  return *p;
}

bool valid(int index) { return index >= 0 && index < stream_count; }

}  // namespace

void trtc_start_stream(int index) {
  if (!valid(index)) return;
  const group_config& g = group_cfg();
  const stream_config& s = g.streams[index];
  if (!s.trtc_publish_enable) return;
  std::string room, user, sig;
  {
    // Copied under the lock so that a setter cannot change a text midway; the lock is released
    // before the muxer opens.
    std::lock_guard<std::recursive_mutex> lock(config_mutex());
    room = s.trtc_publish_room_id;
    user = s.trtc_publish_user_id;
    sig = s.trtc_publish_user_sig;
  }
  publishers()[size_t(index)].muxer.open(index, int(s.trtc_publish_app_id), room, int(s.trtc_publish_room_id_type),
                                          user, sig, int(g.aenc_samplerate));
}

void trtc_stop_stream(int index) {
  if (valid(index)) publishers()[size_t(index)].muxer.close();
}

void trtc_write_video(int index, int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) {
  if (!valid(index)) return;
  stream_publisher& p = publishers()[size_t(index)];
  uint64_t before = trtc_video_sent_count();
  p.muxer.write_video(codec, data, length, kind, pts);
  // The count takes no stream index, so its growth during the call is credited here: 40 before and
  // 42 after adds 2. Writes of two streams must therefore not overlap.
  p.video_sent += trtc_video_sent_count() - before;
}

void trtc_write_audio(int index, const uint8_t* data, size_t length, uint64_t pts, int sample_rate) {
  if (!valid(index)) return;
  stream_publisher& p = publishers()[size_t(index)];
  uint64_t before = trtc_audio_sent_count();
  p.muxer.write_audio(data, length, pts, sample_rate);
  p.audio_sent += trtc_audio_sent_count() - before;
}

trtc_counters_view trtc_counters(int index) {
  trtc_counters_view v;
  if (!valid(index)) return v;
  stream_publisher& p = publishers()[size_t(index)];
  v.video_sent = p.video_sent;
  v.audio_sent = p.audio_sent;
  // When current() gives nothing, the room, channel, error and connection fields keep their
  // defaults.
  if (auto s = p.muxer.current()) {
    v.in_room = s->in_room;
    v.audio_channel = s->audio_channel_created;
    v.video_channel = s->video_channel_created;
    v.last_error = s->last_error;
    v.connection_state = s->connection_state_now();
  }
  return v;
}
