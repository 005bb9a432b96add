// The input group with its nine streams and their overlay areas ("g%d_", "g%d_s%d_", "g%d_s%d_osd%d_" keys).
#pragma once
#include <cstdint>
#include <string>

// One overlay area of a stream.
struct osd_config {
  int32_t enable = 0;
  int32_t type = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t alpha = 0;
  int32_t font_size = 0;
  uint32_t color = 0;
  uint32_t bcolor = 0;
  std::string txt;
  std::string bmp;
};

// One encoded stream with all its outputs. The run-time fields venc_enable,
// idle, venc_width, venc_height and venc_framerate are computed by
// config_validate from the venc_prefer_* settings and the input.
struct stream_config {
  uint32_t venc_enable = 0;  // run-time
  uint32_t idle = 0;         // run-time
  uint32_t venc_codec = 0;   // 96 H.264, 265 H.265, 1002 MJPEG
  uint32_t venc_gop = 0;
  uint32_t venc_width_height_same_as_input = 0;
  uint32_t venc_width = 0;      // run-time
  uint32_t venc_height = 0;     // run-time
  uint32_t venc_framerate = 0;  // run-time
  uint32_t venc_prefer_width = 0;
  uint32_t venc_prefer_height = 0;
  uint32_t venc_prefer_framerate = 0;
  uint32_t venc_profile = 0;
  uint32_t venc_rc_mode = 0;
  uint32_t venc_bitrate = 0;
  uint32_t venc_cbr_stable = 0;
  uint32_t venc_ts_muxrate = 0;
  uint32_t venc_max_qp = 0;
  uint32_t venc_min_qp = 0;
  uint32_t venc_ts_transport_stream_id = 0;
  uint32_t venc_ts_original_network_id = 0;
  uint32_t venc_ts_pmt_start_pid = 0;
  uint32_t venc_ts_start_pid = 0;
  uint32_t venc_ts_tables_version = 0;
  uint32_t venc_ts_rc_mode = 0;
  uint32_t venc_ts_tdt_enable = 0;
  uint32_t venc_ts_service_id = 0;
  uint32_t venc_ts_system_b = 0;
  std::string venc_ts_service_name;
  std::string venc_ts_service_provider;
  uint32_t venc_srt_latency = 0;
  uint32_t venc_srt_max_bandwidth = 0;
  osd_config osd[4];
  uint32_t http_ts_enable = 0;
  std::string http_ts_uri;
  uint32_t ts_video_pid = 0;
  uint32_t ts_audio_pid = 0;
  uint32_t http_jpg_enable = 0;
  std::string http_jpg_uri;
  uint32_t http_mjpg_enable = 0;
  std::string http_mjpg_uri;
  uint32_t http_hls_enable = 0;
  std::string http_hls_uri;
  uint32_t http_flv_enable = 0;
  std::string http_flv_uri;
  uint32_t http_private_enable = 0;
  std::string http_private_uri;
  uint32_t rtsp_enable = 0;
  std::string rtsp_uri;
  std::string rtsp_multicast_ip;
  uint32_t rtsp_multicast_port = 0;
  uint32_t rtmp_enable = 0;
  std::string rtmp_uri;
  uint32_t rtmp_publish_enable = 0;
  std::string rtmp_publish_uri;
  uint32_t multicast_enable = 0;
  std::string multicast_ip;
  uint32_t multicast_port = 0;
  uint32_t unicast_enable = 0;
  std::string unicast_ip;
  uint32_t unicast_port = 0;
  uint32_t srt_enable = 0;
  std::string srt_listener_uri;
  uint32_t srt_port = 0;
  uint32_t srt_publish_enable = 0;
  std::string srt_publish_uri;
  uint32_t srt_key_enable = 0;
  std::string srt_key;  // secret
  uint32_t hls_publish_enable = 0;
  std::string hls_publish_uri;
  std::string sap_name;
  uint32_t http_hls_fmp4_enable = 0;
  std::string http_hls_fmp4_uri;
  uint32_t http_fmp4_enable = 0;
  std::string http_fmp4_uri;
  uint32_t trtc_publish_enable = 0;
  uint32_t trtc_publish_app_id = 0;
  uint32_t trtc_publish_room_id_type = 0;
  std::string trtc_publish_room_id;
  std::string trtc_publish_user_id;
  std::string trtc_publish_user_sig;  // secret
  uint32_t agora_publish_enable = 0;
  uint32_t agora_publish_user_id = 0;
  std::string agora_publish_app_id;
  std::string agora_publish_channel_id;
  std::string agora_publish_token;  // secret
  std::string agora_publish_status;  // run-time
  uint32_t whip_publish_enable = 0;
  std::string whip_publish_server;
  std::string whip_publish_uri;
  std::string whip_publish_status;  // run-time
};

// The input group: capture, audio and GB28181 settings, then the streams.
struct group_config {
  uint32_t signal_present = 0;  // run-time: the input monitor
  uint32_t vi_cap_x = 0;
  uint32_t vi_cap_y = 0;
  uint32_t vi_cap_width = 0;
  uint32_t vi_cap_height = 0;
  uint32_t vi_cap_framerate = 0;
  uint32_t vi_cap_interlaced = 0;
  uint32_t vi_monochrome = 0;
  uint32_t vi_rotate = 0;
  uint32_t vi_flip_mirror = 0;
  uint32_t vi_crop_enable = 0;
  uint32_t vi_crop_x = 0;
  uint32_t vi_crop_y = 0;
  uint32_t vi_crop_width = 0;
  uint32_t vi_crop_height = 0;
  uint32_t ai_samplerate = 0;
  uint32_t aenc_input = 0;
  uint32_t aenc_samplerate = 0;
  uint32_t aenc_samplerate_same_as_input = 0;
  uint32_t aenc_codec = 0;
  uint32_t aenc_bitrate = 0;
  int32_t analog_vol = 0;
  int32_t digital_vol = 0;
  uint32_t rtsp_g711 = 0;
  uint32_t rtsp_g711_8k = 0;
  uint32_t rtsp_g711_mu = 0;
  uint32_t audio_left_right = 0;
  uint32_t pte_g711 = 0;
  int32_t denoise_enable = 0;
  int32_t denoise_db = 0;
  int32_t agc_enable = 0;
  int32_t agc_level = 0;
  uint32_t gb28181_enable = 0;
  int32_t gb28181_local_port = 0;
  std::string gb28181_server_id;
  std::string gb28181_server_field;
  std::string gb28181_server_addr;
  int32_t gb28181_server_port = 0;
  std::string gb28181_user_id;
  std::string gb28181_user_pwd;  // secret
  int32_t gb28181_alive_time = 0;
  int32_t gb28181_heartbeat_time = 0;
  int32_t gb28181_hbt_max_count = 0;
  int32_t gb28181_stream_id = 0;
  std::string gb28181_video_session;
  stream_config streams[9];
};

constexpr int config_stream_count = 9;
constexpr int config_osd_count = 4;

// The one input group. Callers that carry a group index pass 0.
group_config& group_cfg();

// A stream's picture size as config_validate last made it. Both numbers are
// taken under config_lock: a setter validates while a cycle runs, and a
// reader that took them one at a time could pair a new width with the old
// height.
struct picture_size {
  uint32_t width = 0;
  uint32_t height = 0;
};
picture_size config_stream_size(int stream);
