// muxer_manager: builds each enabled output of the nine streams per cycle and tears them down.
#include "outputs/muxer_manager.h"

#include "capture/audio/audio_encoders.h"
#include "capture/cycle_steps.h"

#include <cctype>
#include <mutex>

#include "core/config/config.h"
#include "core/config/config_lock.h"
#include "core/log.h"
#include "outputs/cycle_steps.h"
#include "outputs/hls_segment_buffer.h"
#include "outputs/muxer_routing.h"
#include "outputs/output_types.h"
#include "outputs/publish/gb28181_publisher.h"
#include "outputs/publish/hls_upload_streams.h"
#include "outputs/publish/srt_streams.h"
#include "outputs/publish/trtc_streams.h"
#include "outputs/publish/udp_sender_streams.h"
#include "outputs/publish/whip_process.h"
#include "outputs/record/disk_writer.h"

namespace {

// Compares the first four characters without regard to case, so "RTSP:" and "rtsps:" both match,
// while a text shorter than four characters never does. The cast to unsigned char matters because
// std::tolower is undefined for negative char values.
bool starts_with_rtsp(const std::string& url) {
  static const char rtsp[] = "rtsp";
  if (url.size() < 4) return false;
  for (int i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(url[size_t(i)])) != rtsp[i]) return false;
  return true;
}

// MP2, AC-3, Opus and MP3 at a rate FLV cannot name have no place in FLV: those
// outputs carry the secondary AAC encoder's frames.
void aac_for_flv(muxer_params& p, const group_config& group) {
  // Code 1 lies in the 0 to 2 range that the router's is_aac accepts, so a slot given these
  // settings is served by the AAC calls of write_flv_audio and passed over by the MP3 ones.
  if (p.audio_codec == audio_codec_mp2 || p.audio_codec == audio_codec_ac3 || group.aenc_codec == audio_codec_opus ||
      (p.audio_codec == audio_codec_mp3 && !flv_carries_mp3_rate(p.sample_rate)))
    p.audio_codec = 1;
}

// Fills what a stream's outputs have in common and leaves enable, type and url at their defaults
// for start_stream to set per slot. The caller holds config_mutex, because the two service texts
// are copied here.
muxer_params base_params(int index, const group_config& group, const stream_config& s) {
  const box_config& box = box_cfg();
  muxer_params p;
  p.index = index;
  p.video_codec = int(s.venc_codec);
  p.audio_codec = int(group.aenc_codec);
  p.width = int(s.venc_width);
  p.height = int(s.venc_height);
  p.frame_rate = int(s.venc_framerate);
  // The setting is multiplied by 1000 to give bit/s: 4000 becomes 4000000.
  p.video_bitrate = int(s.venc_bitrate) * 1000;
  // Sound needs all three conditions, and they are judged once per start_stream: encoders opened
  // later do not change the settings already handed to the slots.
  p.audio_enabled = !box.video_only && group.ai_samplerate != 0 && audio_encoders_open(0);
  p.sample_rate = int(group.aenc_samplerate);
  p.channels = 2;
  p.audio_bitrate = int(group.aenc_bitrate);
  p.audio_only = int(box.audio_only);
  p.ts_muxrate = int(s.venc_ts_muxrate);
  // Writes are whole 188-byte TS packets: a ts_once of 7 gives chunks of 1316 bytes.
  p.ts_chunk = int(box.ts_once) * 188;
  p.video_pid = int(s.ts_video_pid);
  p.audio_pid = int(s.ts_audio_pid);
  p.ts_transport_stream_id = int(s.venc_ts_transport_stream_id);
  p.ts_original_network_id = int(s.venc_ts_original_network_id);
  p.ts_pmt_start_pid = int(s.venc_ts_pmt_start_pid);
  p.ts_start_pid = int(s.venc_ts_start_pid);
  p.ts_tables_version = int(s.venc_ts_tables_version);
  p.ts_tdt_enable = int(s.venc_ts_tdt_enable);
  p.ts_service_id = int(s.venc_ts_service_id);
  p.ts_system_b = int(s.venc_ts_system_b);
  p.ts_service_name = s.venc_ts_service_name;
  p.ts_service_provider = s.venc_ts_service_provider;
  return p;
}

// An fMP4 path that would leave /tmp/fmp4/ switches the output off.
void set_fmp4_url(muxer_params& p, const std::string& uri) {
  // The empty path is reported only for an output that was switched on; one that is off just keeps
  // the empty url.
  p.url = fmp4_output_url(uri);
  if (p.enable && p.url.empty()) {
    log_error("muxer %d,type:%d: path \"%s\" names no file inside /tmp/fmp4/, output off", p.index, p.type,
              uri.c_str());
    p.enable = 0;
  }
}

}  // namespace

muxer_manager& get_muxer_manager() {
  static muxer_manager manager;
  return manager;
}

// One settings object passes through the slots in turn, and give() hands on whatever it holds at
// that moment. Fields not reassigned carry over from the previous output, so the order of the
// blocks matters: the RTP audio copy has to be taken before aac_for_flv changes the codec, for
// example.
void muxer_manager::start_stream(int group_index, int stream) {
  // The manager holds nine streams and slot() does not check its index, so only group 0 with
  // streams 0 to 8 stays in range.
  const int idx = group_index * muxer_stream_count + stream;
  const box_config& box = box_cfg();
  const group_config& group = group_cfg();
  const stream_config& s = group.streams[stream];
  std::unique_lock<std::recursive_mutex> lock(config_mutex());  // the text fields are copied below

  muxer_params p = base_params(idx, group, s);
  auto give = [&](slot_kind kind, int type) {
    p.type = type;
    slot(idx, kind).set_params(p);
  };

  p.enable = int(s.http_ts_enable);
  give(slot_ts, output_ts);
  p.enable = int(s.http_hls_enable);
  p.url = s.http_hls_uri;
  give(slot_hls_ts, output_hls_ts);
  // The short tail kept from the last cycle's HLS begins no segment of a
  // cycle without it.
  if (!slot(idx, slot_hls_ts).enabled() || slot(idx, slot_hls_ts).refused()) forget_kept_hls_segment(idx);
  // Any rtp_multicast value other than 1 leaves multicast out of this decision. The router derives
  // ts_over_rtp from the same condition, and the two must agree for chunks to reach an enabled
  // slot.
  p.enable = (box.ts_over_rtsp && s.rtsp_enable) || (box.rtp_multicast == 1 && s.multicast_enable);
  give(slot_rtp_ts, output_rtp_ts);
  p.enable = int(s.http_hls_fmp4_enable);
  // The type is set ahead of give() because set_fmp4_url names it in its log line.
  p.type = output_hls_fmp4;
  set_fmp4_url(p, s.http_hls_fmp4_uri);
  give(slot_hls_fmp4, output_hls_fmp4);
  p.enable = int(s.http_fmp4_enable);
  p.type = output_fmp4;
  set_fmp4_url(p, s.http_fmp4_uri);
  give(slot_fmp4, output_fmp4);
  // With TS over RTSP the video travels inside the TS packets, so the plain RTP video output is
  // off. The router still calls this slot while rtsp_enable is set and relies on enable 0 to turn
  // the frames away.
  p.enable = box.ts_over_rtsp ? 0 : int(s.rtsp_enable);
  give(slot_rtp_video, output_rtp_video);

  // A copy, so that the G.711 changes stay out of the FLV and push settings below. It inherits the
  // enable just given to RTP video, so both go off together under TS over RTSP.
  muxer_params audio = p;
  if (group.rtsp_g711) {
    audio.channels = 1;
    audio.audio_codec = group.rtsp_g711_mu ? audio_codec_ulaw : audio_codec_alaw;
    // G.711 runs at 8000 Hz when that is asked for or when there is no input rate; otherwise it
    // takes the encoder's rate, such as 48000.
    audio.sample_rate = group.rtsp_g711_8k || group.ai_samplerate == 0 ? 8000 : int(group.aenc_samplerate);
  }
  audio.type = output_rtp_audio;
  slot(idx, slot_rtp_audio).set_params(audio);

  p.enable = int(s.http_flv_enable);
  // The changed codec stays in p for the push slot too. write_flv_audio depends on this: it looks
  // only at the FLV slot's codec to decide for both.
  aac_for_flv(p, group);
  give(slot_flv, output_flv);

  set_rtmp_state(idx, -1);
  // Either switch turns the slot on; when both are set, the publish URL is the one used.
  p.enable = s.rtmp_enable || s.rtmp_publish_enable;
  // Without a publish URL the push goes to an RTMP server on the box itself.
  p.url = s.rtmp_publish_enable ? s.rtmp_publish_uri : "rtmp://127.0.0.1/live" + s.rtmp_uri;
  give(slot_push, starts_with_rtsp(p.url) ? output_rtsp : output_rtmp);

  // Copied while the lock is held, since start_whip needs the text after it is released.
  const std::string whip_path = s.http_private_uri;
  lock.unlock();  // the publishing threads read settings of their own

  publish_threads_wanted wanted;
  wanted.rtmp = p.enable != 0;
  wanted.srt = s.srt_publish_enable != 0;
  wanted.hls = s.hls_publish_enable != 0;
  // The threads start after the slots have this cycle's settings, because they read the push
  // slot's URL and write to it through push_port.
  publish_start_stream(idx, wanted);
  udp_sender_start_stream(idx);
  srt_start_stream(idx);
  trtc_start_stream(idx);
  if (s.whip_publish_enable) start_whip(idx, whip_path);
}

void muxer_manager::stop_stream(int group_index, int stream) {
  const int idx = group_index * muxer_stream_count + stream;
  // Joins the publishing threads (5 s, 5 s, 15 s) and empties the RTMP and HLS queues.
  publish_stop_stream(idx);
  // The rtmp thread writes the push slot, so the slots close only after publish_stop_stream has
  // joined it. The UDP and SRT senders stop further down, so bytes that a closing TS output still
  // makes find them running.
  for (slot_kind kind : {slot_ts, slot_hls_ts, slot_flv, slot_push, slot_rtp_ts, slot_hls_fmp4, slot_fmp4,
                         slot_rtp_video, slot_rtp_audio})
    slot(idx, kind).close();
  // The recorder's output finished its container above: its file ends here.
  if (idx == 0) end_record_file_with_cycle();
  udp_sender_stop_stream(idx);
  srt_stop_stream(idx);
  trtc_stop_stream(idx);
  stop_whip(idx);
  hls_upload_stop_stream(idx);
}

// Reached from the stream's rtmp thread, not the main thread. The index is not checked here.
int muxer_manager::push_port::write_video(int index, const uint8_t* data, size_t len, int kind, uint64_t pts) {
  return m_.slot(index, slot_push).write_video(data, len, kind, int64_t(pts));
}

int muxer_manager::push_port::write_audio(int index, const uint8_t* data, size_t len, uint64_t pts) {
  return m_.slot(index, slot_push).write_audio(data, len, int64_t(pts));
}

std::string muxer_manager::push_port::url(int index) { return m_.slot(index, slot_push).url(); }

bool muxer_manager::push_port::audio_only(int index) { return m_.slot(index, slot_push).audio_only() != 0; }

int muxer_start() {
  static std::once_flag once;
  // The ports and sinks last for the whole process, so later cycles skip this block. It comes
  // before the streams start because their publishing threads reach the push slots through the
  // installed port.
  std::call_once(once, [] {
    install_output_sinks();
    set_push_slot_port(&get_muxer_manager().push_slots());
    install_srt_caller_port();
    install_hls_upload_port();
  });
  // All nine streams are started whatever their settings, which also hands enable 0 to outputs
  // switched off since the last cycle.
  for (int s = 0; s < muxer_stream_count; ++s) get_muxer_manager().start_stream(0, s);
  start_gb28181(0);
  return 0;
}

// The sinks installed by muxer_start stay in place; only the streams and the GB28181 publisher end
// here.
void muxer_stop() {
  for (int s = 0; s < muxer_stream_count; ++s) get_muxer_manager().stop_stream(0, s);
  stop_gb28181(0);
}
