// The streams' UDP senders: started and stopped with the cycle, fed by the routing.
#include "outputs/publish/udp_sender_streams.h"

#include <climits>

#include "core/config/config.h"
#include "core/log.h"
#include "outputs/publish/udp_sender.h"

namespace {
constexpr int stream_count = 9;
bool valid(int index) { return index >= 0 && index < stream_count; }

// Asked for every TS chunk and RTP packet, while a setter may change them.
bool multicasting(int index, uint32_t mode) {
  return valid(index) && config_number(box_cfg().rtp_multicast) == mode &&
         config_number(group_cfg().streams[index].multicast_enable);
}
}  // namespace

udp_sender& stream_udp_sender(int index) {
  static udp_sender senders[stream_count];
  return senders[index];
}

int64_t udp_stream_flow(uint32_t ts_muxrate_kbps, int64_t video_bps, int64_t audio_bps) {
  int64_t flow = ts_muxrate_kbps > 0 ? int64_t(ts_muxrate_kbps) * 1000 : 2 * (video_bps + audio_bps);
  return flow < 0 ? 0 : flow > INT_MAX ? INT_MAX : flow;
}

void udp_sender_start_stream(int index) {
  if (!valid(index)) return;
  const stream_config& s = group_cfg().streams[index];
  if (!s.multicast_enable) return;
  const group_config& group = group_cfg();
  int64_t video = int64_t(s.venc_bitrate) * 1000;
  int64_t audio = int64_t(group.aenc_bitrate);
  if (s.venc_ts_muxrate == 0) log_debug("mp:v:%d a:%d", int(video), int(audio));
  udp_sender& sender = stream_udp_sender(index);
  sender.open_socket(nullptr, 0);
  // The flow is in place before the pacing thread starts and reads it.
  sender.set_flow(int(udp_stream_flow(s.venc_ts_muxrate, video, audio)));
  std::string address = config_text(s.multicast_ip);
  sender.start(address.c_str(), int(s.multicast_port), int(box_cfg().udp_ttl));
}

void udp_sender_stop_stream(int index) {
  if (valid(index)) stream_udp_sender(index).stop();
}

void udp_push_ts(int index, const uint8_t* data, size_t length) {
  if (multicasting(index, 0)) stream_udp_sender(index).push(data, length);
}

void udp_push_rtp_ts(int index, const uint8_t* packet, size_t length) {
  if (!multicasting(index, 1) || length < 2) return;
  // Payload types 192-195 and 200-210 in the second byte are RTCP.
  uint8_t b = packet[1];
  if ((b >= 192 && b <= 195) || (b >= 200 && b <= 210)) return;
  stream_udp_sender(index).push(packet, length);
}

void muxer_write_private_udp(int index, const uint8_t* data, size_t length) {
  if (multicasting(index, 3)) stream_udp_sender(index).push(data, length);
}
