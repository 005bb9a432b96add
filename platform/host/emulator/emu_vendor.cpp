// The "trtc" and "gb28181" control commands: what the vendor-library stand-ins
// were given, and knobs that make them fail or move their state.
//   trtc                      counters: totals, then one "cloud" part per live SDK object
//   trtc error CODE           the SDK reports an error on every live object
//   trtc state OLD NEW        the SDK reports a connection state change
//   trtc stats                the SDK delivers a statistics record
//   trtc send CODE            later sends answer CODE (0 accepts)
//   trtc refuse CODE          later room entries fail with CODE (0 enters)
//   gb28181                   counters: totals, then one "instance" part per live instance
//   gb28181 state N           every live instance reports state N
//   gb28181 start CODE        later starts answer CODE (0 registers)
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/vendor_standins.h"

#include <sstream>

namespace emu {
namespace {

bool read_ints(const std::string& text, int* values, int count) {
  std::istringstream in(text);
  for (int i = 0; i < count; ++i)
    if (!(in >> values[i])) return false;
  std::string more;
  return !(in >> more);
}

void put_counts(std::ostringstream& s, const trtc_counts& c) {
  s << " video_frames=" << c.video_frames << " key_frames=" << c.key_frames << " idr_frames=" << c.idr_frames
    << " video_bytes=" << c.video_bytes << " audio_chunks=" << c.audio_chunks << " audio_bytes=" << c.audio_bytes
    << " bad_frames=" << c.bad_frames << " time_backwards=" << c.time_backwards << " callbacks=" << c.callbacks;
}

std::string trtc_text() {
  trtc_report r = trtc_state();
  std::ostringstream s;
  s << "initialized=" << r.initialized << " created=" << r.created << " destroyed=" << r.destroyed
    << " live=" << r.live.size();
  put_counts(s, r.total);
  for (const auto& c : r.live) {
    s << "; cloud=" << c.id << " app_id=" << c.app_id << " room_id=" << c.room_id << " str_room_id=" << c.str_room_id
      << " user_id=" << c.user_id << " sig_given=" << c.sig_given << " entered=" << c.entered
      << " in_room=" << c.in_room << " audio_channel=" << c.audio_channel << " video_channel=" << c.video_channel
      << " audio_rate=" << c.audio_rate;
    put_counts(s, c.counts);
  }
  return s.str();
}

std::string trtc_command(const std::string& args, bool& ok) {
  std::istringstream in(args);
  std::string verb;
  in >> verb;
  std::string rest;
  std::getline(in, rest);
  int v[2] = {0, 0};
  if (verb.empty()) return trtc_text();
  if (verb == "error" && read_ints(rest, v, 1)) {
    trtc_raise_error(v[0]);
    return "error " + std::to_string(v[0]) + " raised";
  }
  if (verb == "state" && read_ints(rest, v, 2)) {
    trtc_change_connection(v[0], v[1]);
    return "connection " + std::to_string(v[0]) + " -> " + std::to_string(v[1]);
  }
  if (verb == "stats" && rest.empty()) {
    trtc_deliver_statistics();
    return "statistics delivered";
  }
  if (verb == "send" && read_ints(rest, v, 1)) {
    trtc_set_send_result(v[0]);
    return "sends answer " + std::to_string(v[0]);
  }
  if (verb == "refuse" && read_ints(rest, v, 1)) {
    trtc_set_refuse_enter(v[0]);
    return "room entries answer " + std::to_string(v[0]);
  }
  ok = false;
  return "usage: trtc [error CODE | state OLD NEW | stats | send CODE | refuse CODE]";
}

std::string gb28181_text() {
  gb28181_report r = gb28181_state();
  std::ostringstream s;
  s << "created=" << r.created << " deleted=" << r.deleted << " live=" << r.live.size()
    << " video_frames=" << r.video_frames << " audio_frames=" << r.audio_frames;
  for (const auto& i : r.live) {
    s << "; instance=" << i.handle << " state=" << i.state << " session=" << i.video_session
      << " stream_id=" << i.stream_id << " server=" << i.server_addr << ":" << i.server_port
      << " server_id=" << i.server_id << " user_id=" << i.user_id << " pwd_given=" << i.pwd_given
      << " codec=" << i.codec << " transport=" << i.transport << " register_s=" << i.register_s
      << " heartbeat_s=" << i.heartbeat_s << " video_frames=" << i.video_frames << " key_frames=" << i.key_frames
      << " video_bytes=" << i.video_bytes << " audio_frames=" << i.audio_frames << " audio_bytes=" << i.audio_bytes
      << " last_video_ts=" << i.last_video_ts << " last_audio_ts=" << i.last_audio_ts
      << " time_backwards=" << i.time_backwards << " bad_frames=" << i.bad_frames;
  }
  return s.str();
}

std::string gb28181_command(const std::string& args, bool& ok) {
  std::istringstream in(args);
  std::string verb;
  in >> verb;
  std::string rest;
  std::getline(in, rest);
  int v = 0;
  if (verb.empty()) return gb28181_text();
  if (verb == "state" && read_ints(rest, &v, 1)) {
    gb28181_force_state(v);
    return "state " + std::to_string(v);
  }
  if (verb == "start" && read_ints(rest, &v, 1)) {
    gb28181_set_start_result(v);
    return "starts answer " + std::to_string(v);
  }
  ok = false;
  return "usage: gb28181 [state N | start CODE]";
}

}  // namespace

void install_vendor_standins() {
  add_control_command("trtc", trtc_command);
  add_control_command("gb28181", gb28181_command);
}

}  // namespace emu
