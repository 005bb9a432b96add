// The status report's body and the /get_status route that frames it.
#include "outputs/record/record_status.h"
#include "servers/web/status_report.h"

#include "capture/input_monitor.h"
#include "capture/no_signal.h"
#include "core/config/config.h"
#include "core/config/device_facts.h"
#include "core/file_util.h"
#include "core/stats.h"
#include "core/time_util.h"
#include "core/xml_writer.h"
#include "outputs/publish/gb28181_publisher.h"
#include "outputs/publish/hls_upload_streams.h"
#include "outputs/publish/srt_streams.h"
#include "outputs/publish/trtc_sender.h"
#include "outputs/publish/trtc_text_store.h"
#include "outputs/publish_threads.h"
#include "outputs/record/recorder.h"
#include "platform/paths.h"
#include "servers/device_queries.h"
#include "servers/net/net_counters.h"
#include "servers/servers.h"
#include "servers/web/url_secrets.h"
#include "servers/web/web_manager.h"

#include <sstream>

namespace {

// Builds the XML status document served by /get_status. write_status_xml copies the configuration
// under its lock, then mixes that copy with live device queries, handing the disk, 4G, Wi-Fi and
// per-stream sections to helpers that append to the same writer. get_status opens and closes the
// root element around it and adds cache, push speed, TRTC and client figures. Elements appear in
// call order, and many are left out when their device or output is off.
constexpr const char* program_version = "1.46";
constexpr const char* board_name = "D6A55R HDMIx1";
constexpr uint64_t dsp_full_load = 186624000;
constexpr int32_t reserved_memory_kb = 493612;

void put_flag(xml_writer& w, std::string_view name, bool value) { w.put_uint(name, value ? 1 : 0); }

// Without a disk only "exist" and "unformat" are written, so a reader must check "exist" before
// looking for the rest. The escaped literals yield a share path of the form \\ip\encoder\.
void write_disk(xml_writer& w, const std::string& eth0_ip) {
  w.raw("<disk>\r\n");
  w.put_uint("exist", record_state().disk_present);
  w.put_uint("unformat", record_state().mount_failed);
  if (record_state().disk_present) {
    w.put_uint("full", record_state().disk_full);
    w.put_uint("slow", record_state().queue_overflow);
    w.put_uint("totalspace", disk_total_mb());
    w.put_uint("freespace", disk_free_mb());
    w.put_uint("disk_mount", record_state().disk_mount);
    w.put_uint("is_usb", record_state().is_usb);
    w.put_uint("record", record_state().record);
    w.put_uint("recording", record_state().recording);
    w.put_uint("record_pause", record_state().record_pause);
    w.put_string("samba_server", "\\\\" + eth0_ip + "\\encoder\\");
  }
  w.raw("</disk>\r\n");
}

// The modem is queried only when the configuration copy says the device exists; otherwise the
// section holds just "dev_exist" as 0. Traffic is taken from the usb0 interface, while the gateway
// and address come from the lease.
void write_g4(xml_writer& w, const box_config& box) {
  w.raw("<g4>\r\n");
  w.put_uint("dev_exist", box.g4_dev_exist);
  if (box.g4_dev_exist) {
    w.put_uint("enable", box.g4_enable);
    w.put_string("imei", device_query::get_g4_imei());
    g4_status_view g4;
    device_query::get_g4_status(g4);
    w.put_string("mode", g4.mode);
    w.put_uint("strength", uint32_t(g4.signal));
    w.put_uint("status", uint32_t(g4.dial_state));
    w.put_uint("cme_err", uint32_t(g4.last_error));
    w.put_uint("online_time", uint32_t(g4.online_seconds));
    uint64_t rx = 0, tx = 0;
    device_query::get_if_traffic_kb("usb0", rx, tx);
    w.put_uint("in_kbyte", uint32_t(rx));
    w.put_uint("out_kbyte", uint32_t(tx));
    w.put_string("gateway", device_query::get_g4_lease_gateway());
    w.put_string("ip", device_query::get_g4_lease_ip());
  }
  w.raw("</g4>\r\n");
}

// The same element names have two sources. In access point mode "ssid" and "ip" are the configured
// values; otherwise they come from the live Wi-Fi status, together with state, frequency and
// level. "ap_mode" is written first and tells a reader which set follows.
void write_wifi(xml_writer& w, const box_config& box) {
  w.raw("<wifi>\r\n");
  w.put_uint("dev_exist", box.wifi_dev_exist);
  if (box.wifi_dev_exist) {
    w.put_uint("enable", box.wifi_enable);
    w.put_string("mac", box.wifi_mac);
    w.put_uint("ap_mode", box.wifi_ap_mode);
    if (box.wifi_ap_mode) {
      w.put_string("hw_mode", box.wifi_hostap_hw_mode);
      w.put_string("ssid", box.wifi_hostap_essid);
      w.put_string("ip", box.wifi_ap_mode_ip);
    } else {
      wifi_status_view st;
      device_query::get_wifi_status(st);
      w.put_string("state", st.state);
      w.put_string("ssid", st.ssid);
      w.put_string("ip", st.ip);
      w.put_string("freq", st.freq);
      w.put_string("level", st.level);
    }
  }
  w.raw("</wifi>\r\n");
}

// Writes one stream's settings and the addresses it can be reached at or pushes to. An address
// element exists only while its output is enabled, so its absence means "off". The index i is both
// the element's id and the key for the muxer state queries, so it has to be the position of s in
// the group.
void write_venc(xml_writer& w, int i, const stream_config& s, const group_config& g,
                const box_config& box, const std::string& ip) {
  w.raw("<venc id='" + std::to_string(i) + "'>\r\n");
  // These four elements are constant zeros, not measurements.
  for (const char* zero : {"left_pics", "left_stream_bytes", "left_stream_frames", "packs"}) w.put_int(zero, 0);
  w.put_uint("enable", s.venc_enable);
  w.put_uint("no_use", s.idle);
  w.put_uint("codec", s.venc_codec);
  // Rotation swaps the two sides in the report only: a stream set to 1920x1080 is shown as
  // 1080x1920, and the stored record keeps its values.
  w.put_uint("width", g.vi_rotate ? s.venc_height : s.venc_width);
  w.put_uint("height", g.vi_rotate ? s.venc_width : s.venc_height);
  w.put_uint("framerate", s.venc_framerate);
  // A nonzero TS mux rate takes the place of the encoder bitrate; 0 means none is set and the
  // encoder's own figure is shown.
  w.put_uint("bitrate", s.venc_ts_muxrate ? s.venc_ts_muxrate : s.venc_bitrate);
  const std::string http = "http://" + ip;
  if (s.http_ts_enable) w.put_string("ts_url0", http + s.http_ts_uri);
  if (s.http_jpg_enable) w.put_string("jpg_url0", http + s.http_jpg_uri);
  if (s.http_mjpg_enable) w.put_string("mjpg_url0", http + s.http_mjpg_uri);
  if (s.http_hls_enable) w.put_string("hls_url0", http + s.http_hls_uri);
  if (s.http_flv_enable) w.put_string("flv_url0", http + s.http_flv_uri);
  if (s.rtsp_enable) w.put_string("rtsp_url0", "rtsp://" + ip + s.rtsp_uri);
  if (s.rtmp_enable) w.put_string("rtmp_url0", "rtmp://" + ip + "/live" + s.rtmp_uri);
  // Pushed-to URLs are shown as the getters show them: their secrets masked.
  if (s.rtmp_publish_enable) {
    w.put_string("rtmp_publish_url", mask_url_secrets(s.rtmp_publish_uri));
    w.put_int("rtmp_status", muxer_get_rtmp_state(i));
  }
  if (s.multicast_enable) {
    // 0 gives udp, 1 gives rtp, and any other value uses the configured private prefix as the
    // scheme.
    std::string scheme = box.rtp_multicast == 0   ? "udp://@"
                         : box.rtp_multicast == 1 ? "rtp://@"
                                                  : box.udp_private_prefix + "://@";
    w.put_string("multicast_url0", scheme + s.multicast_ip + ":" + std::to_string(s.multicast_port));
  }
  if (s.srt_enable) w.put_string("srt_url0", mask_url_secrets(s.srt_listener_uri));
  if (s.srt_publish_enable) {
    w.put_string("srt_publish_url0", mask_url_secrets(s.srt_publish_uri));
    w.put_int("srt_publish_status", muxer_get_srt_state(i));
  }
  if (s.hls_publish_enable) {
    w.put_string("hls_publish_url0", mask_url_secrets(s.hls_publish_uri));
    w.put_string("hls_publish_status", muxer_get_hls_publish_status(i));
  }
  if (s.http_hls_fmp4_enable) w.put_string("hls_fmp4_url0", http + s.http_hls_fmp4_uri);
  if (s.http_fmp4_enable) w.put_string("fmp4_url0", http + s.http_fmp4_uri);
  w.raw("</venc>\r\n");
}

}  // namespace

// Appends elements without a root, so the caller has to open and close one around this call.
void write_status_xml(xml_writer& w) {
  std::string runtime = uptime_string();
  std::string systime = local_time_string();
  // One consistent snapshot of the record: setters on other threads may
  // change it while the document is built.
  box_config box;
  group_config g;
  {
    // Both records are copied under one lock so that they belong together. The block ends before
    // the device queries and file reads below, so those do not hold up threads waiting to change
    // the configuration.
    config_lock guard(config_mutex());
    box = box_cfg();
    g = group_cfg();
  }

  w.raw("<version>").raw(program_version).raw("</version>\r\n");
  w.put_string("runtime", runtime);
  w.put_string("systime", systime);
  w.put_string("buildtime", __DATE__ " " __TIME__);
  w.put_string("cpuinfo", board_name);
  w.put_int("vga_input", 0);
  w.put_int("sdi_input", has_sdi_receiver() ? 1 : 0);
  w.put_int("ndi", 0);
  w.put_int("cpuusage", cpu_usage());
  uint32_t mem_available = 0, mem_total = 0;
  read_meminfo(mem_available, mem_total);
  w.put_int("memoryfree", int32_t(mem_available));
  // A total of 0 is reported as 0; subtracting the reserved amount from it would give a negative
  // size.
  w.put_int("memorytotal", mem_total ? int32_t(mem_total) - reserved_memory_kb : 0);
  // Widened before multiplying: a load of 93312000 times 100 is 9331200000, which no longer fits
  // 32 bits, and comes out as 50 percent.
  w.put_int("codec_usage", int32_t(uint64_t(box.dsp_load) * 100 / dsp_full_load));

  const std::string ip = get_eth0_ip();
  write_disk(w, ip);
  w.put_int("net_status", device_query::get_ping_status());
  w.put_uint("net_packet_sent", uint32_t(net_packet_sent.load()));
  w.put_uint("net_packet_dropped", uint32_t(net_packet_dropped.load()));
  w.raw("<lan_dhcp>\r\n");
  w.put_uint("enable", box.dhcp_enable);
  // The lease files are read only while DHCP is on; with it off the section holds just "enable".
  if (box.dhcp_enable) {
    w.put_string("ip", read_whole_file(platform::box_path("/tmp/eth0_dhcp_ip")));
    w.put_string("mask", read_whole_file(platform::box_path("/tmp/eth0_dhcp_mask")));
    w.put_string("route", read_whole_file(platform::box_path("/tmp/eth0_dhcp_route")));
  }
  w.raw("</lan_dhcp>\r\n");

  uint32_t fps = 0;
  int32_t frames = 0, audio_frames = 0;
  stats_frame_rate(0, fps, frames, audio_frames);
  w.put_uint("aisamplerate", g.ai_samplerate);
  w.put_uint("aitick", uint32_t(audio_frames));
  write_g4(w, box);
  write_wifi(w, box);

  bool video_online = device_query::get_video_online();
  w.raw("<ai id='0'>\r\n");
  w.put_uint("samplerate", g.ai_samplerate);
  // With audio input 0 the sound counts as good only while video is online too; other inputs
  // depend on the audio query alone.
  bool audio_ok = device_query::get_audio_online() && !(g.aenc_input == 0 && !video_online);
  w.put_int("audio_ok", audio_ok ? 1 : 0);
  w.raw("</ai>\r\n");

  w.raw("<vi id='0'>\r\n");
  bool no_signal = is_no_signal();
  uint32_t irq = 0;
  vcap_irq_count(irq);
  w.put_uint("input_exist", g.signal_present);
  w.put_uint("vcap_int", irq);
  // Under no signal the capture rate reads 0; the record itself is left alone.
  uint32_t cap_rate = no_signal ? 0 : g.vi_cap_framerate;
  uint32_t stream0_rate = g.streams[0].venc_framerate;
  // Estimates captured frames from stream 0's frame count, scaled by the two rates: 900 frames at
  // 30 per second with a capture rate of 60 give 1800. A stream rate of 0 would divide by zero, so
  // it yields 0, as does a missing signal.
  uint64_t int_cnt = stream0_rate && !no_signal ? uint64_t(cap_rate) * uint32_t(frames) / stream0_rate : 0;
  w.put_uint("framerate", cap_rate);
  w.put_uint("int_cnt", uint32_t(int_cnt));
  w.put_int("lost_int", 0);
  put_flag(w, "efr", no_signal);
  w.put_uint("width", g.vi_cap_width);
  w.put_uint("height", g.vi_cap_height);
  w.put_uint("interlaced", g.vi_cap_interlaced);
  w.put_int("video_ok", video_online ? 1 : 0);
  if (g.gb28181_enable) w.put_int("gb28181_publish_status", muxer_get_gb28181_state(int(g.gb28181_stream_id)));

  // Stream 4's MJPEG address doubles as the input preview, and appears again as "mjpg_url0" in
  // that stream's own section.
  if (g.streams[4].http_mjpg_enable) w.put_string("vi_preview", "http://" + ip + g.streams[4].http_mjpg_uri);
  for (int i = 0; i < 9; ++i) write_venc(w, i, g.streams[i], g, box, ip);
  w.raw("</vi>\r\n");
}

// Builds the whole document in memory before touching the reply, and returns true in every case.
// The elements opened by raw text here have to be closed by hand in matching order.
bool web_manager::get_status(const std::string&, http_params, http_reply& reply, const std::string&,
                             const std::string&, uint64_t, int, const std::string&) {
  xml_writer w;
  w.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<status>\r\n");
  write_status_xml(w);

  w.raw("<hls_cache>\r\n");
  for (int i = 0; i < 9; ++i) {
    hls_playlist& p = media_.playlist(i);
    w.raw("<stream id='" + std::to_string(i) + "'>\r\n");
    w.raw("<list_size>" + std::to_string(p.list_size()) + "</list_size>\r\n");
    w.raw("<delay_list_size>" + std::to_string(p.delay_list_size()) + "</delay_list_size>\r\n");
    w.raw("<cached_size>" + std::to_string(uint64_t(p.cached_bytes())) + "</cached_size>\r\n");
    w.raw("</stream>\r\n");
  }
  w.raw("</hls_cache>\r\n");
  get_hls_mp4_cache_xml(w);
  std::ostringstream speeds;
  // The speeds are written to a standard stream, so they are collected there first and then
  // appended at this place in the document.
  push_speeds_xml(speeds);
  w.raw(speeds.str());

  w.raw("<trtc_status>\r\n<video_sent>" + std::to_string(trtc_video_sent_count()) + "</video_sent><audio_sent>" +
        std::to_string(trtc_audio_sent_count()) + "</audio_sent>");
  for (int i = 0; i < 9; ++i)
    w.raw("<trtc id='" + std::to_string(i) + "'>\r\n" + get_trtc_status_xml(unsigned(i)) + "\r\n</trtc>\r\n");
  w.raw("</trtc_status>\r\n");

  w.raw("<user>\r\n");
  // The three counts ending in 0 cover index 0 only; "web" and "rtsp" are taken without a stream
  // index.
  w.raw("<ts0>" + std::to_string(media_.ts_client_count(0)) + "</ts0>\r\n");
  w.raw("<flv0>" + std::to_string(media_.flv_client_count(0)) + "</flv0>\r\n");
  w.raw("<pri0>" + std::to_string(media_.private_client_count(0)) + "</pri0>\r\n");
  w.raw("<web>" + std::to_string(http_.session_count()) + "</web>\r\n");
  w.raw("<rtsp>" + std::to_string(uint64_t(rtsp_connection_count())) + "</rtsp>\r\n");
  w.raw("</user>\r\n</status>\r\n");
  reply.body = w.take();
  reply.type = "text/xml";
  return true;
}
