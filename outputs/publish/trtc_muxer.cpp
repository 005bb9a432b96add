// trtc_muxer: settings, the connect sequence, the reopen rule and the audio path.
#include "outputs/publish/trtc_muxer.h"

#include <cstdlib>

#include "core/config/config_validate.h"
#include "core/log.h"

namespace {

// Keeps one stream in its room: open stores the settings, connect builds a sender with its SDK
// object and asks to enter, and the write methods pass frames on once the callbacks have marked
// room and channel ready. Because the settings are kept, write_video can call connect again by
// itself when the sender's error count passes the limit. The main thread alone replaces sender and
// so reads it without the lock; current takes the lock for other threads.
constexpr int reopen_after_errors = 15;

std::once_flag sdk_once;

bool all_digits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

trtc_room trtc_room_for(const std::string& room_id, int room_id_type) {
  trtc_room r;
  if (!trtc_room_fits(room_id, room_id_type)) {
    r.fits = false;
  } else if (room_id_type == 0 && all_digits(room_id)) {
    r.number = uint32_t(std::strtoull(room_id.c_str(), nullptr, 10));
    // "", "0" and "000" all arrive here as 0, the value number keeps when the room is chosen by
    // name.
    if (r.number == 0) r.number = 8000;
  } else {
    r.name = room_id;
  }
  return r;
}

void trtc_muxer::open(int index_, int app_id_, const std::string& room_id_, int room_id_type_,
                      const std::string& user_id_, const std::string& user_sig_, int sample_rate_) {
  index = index_;
  app_id = app_id_;
  room_id = room_id_;
  room_id_type = room_id_type_;
  user_id = user_id_;
  user_sig = user_sig_;
  sample_rate = sample_rate_;
  connect();
}

void trtc_muxer::connect() {
  auto fresh = std::make_shared<TRTCSender>();
  std::call_once(sdk_once, [] { platform::trtc::Initialize(platform::trtc::init_params{}); });
  fresh->cloud = platform::trtc::Create(fresh.get());
  std::shared_ptr<TRTCSender> previous;
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    // Moved out under the lock but released after it, because the destructor can sleep up to 210
    // ms and would hold up current().
    previous = std::move(sender);
    sender = fresh;
  }
  previous.reset();  // its destructor waits for the room to be left and ends its SDK object
  fresh->index = index;
  // Written after the old sender is released, since its destructor calls trtc_clear_texts for this
  // same stream.
  fresh->UpdateStatus();
  fresh->sample_rate = sample_rate;
  trtc_room room = trtc_room_for(room_id, room_id_type);
  if (!room.fits) {
    // Cut to 32 bits the number would name another room.
    log_error("trtc %d: room id %s does not fit a numeric room, room not entered", index, room_id.c_str());
    return;
  }
  log_info("EnterRoom Room:%s User:%s inRoom:%d", room_id.c_str(), user_id.c_str(), fresh->in_room ? 1 : 0);
  if (fresh->in_room) return;
  fresh->set_room_id(room_id);
  fresh->UpdateStatus();
  if (!fresh->cloud) {
    log_error("trtc %d: no SDK object, room not entered", index);
    return;
  }
  platform::trtc::enter_room_params p;
  p.sdk_app_id = uint32_t(app_id);
  p.user_id = user_id;
  p.user_sig = user_sig;
  p.room_id = room.number;
  p.str_room_id = room.name;
  p.scene = platform::trtc::scene_video_call;
  fresh->cloud->EnterRoom(p);
}

int trtc_muxer::write_video(int codec, const uint8_t* data, size_t length, int kind, uint64_t pts) {
  if (!sender) return 0;
  int r = sender->SendVideo(codec, data, length, kind, pts);
  int errors = sender->m_trtc_error;
  // True from a count of 16 on; the new sender starts again at 0.
  if (errors > reopen_after_errors) {
    log_info("trtc_muxer reopen %d", errors);
    // Must precede connect: the old sender's destructor waits for the room to be left but does not
    // ask for it.
    sender->ExitRoom();
    connect();
  }
  return r;
}

int trtc_muxer::write_audio(const uint8_t* data, size_t length, uint64_t pts, int rate) {
  if (!sender || !sender->audio_channel_created || !sender->in_room || !sender->cloud) return 0;
  platform::trtc::audio_frame f;
  f.data = data;
  f.length = length;
  f.sample_rate = rate;
  f.channels = 1;
  f.bits_per_sample = 16;
  // Ticks of a 90 kHz clock to milliseconds: 900000 gives 10000.
  f.timestamp_ms = uint32_t(pts / 90);
  trtc_count_audio_sent();
  return sender->cloud->SendAudioFrame(f);
}

void trtc_muxer::close() {
  if (sender) sender->ExitRoom();
}

std::shared_ptr<TRTCSender> trtc_muxer::current() {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  return sender;
}
