// XML views of the configuration, walking the key table for each element.
#include "core/config/config_xml.h"

#include "core/config/box_config.h"
#include "core/config/config_io.h"
#include "core/config/config_keys.h"
#include "core/config/config_lock.h"
#include "core/config/device_facts.h"
#include "core/config/group_config.h"

#include <vector>

namespace {

// One element: its name and the key pattern it shows.
struct view_item {
  // The name the web page reads. It can differ from the key, as with ts_muxrate for
  // g%d_s%d_venc_ts_muxrate, so neither name can be worked out from the other.
  const char* element;
  // Goes to find_config_key with its %d places unfilled. The indices travel separately, as i and j
  // of put_key.
  const char* key;
};

// Writes the field of the key instance with the operation its type asks for;
// a secret is written empty.
void put_key(xml_writer& w, const char* element, const char* pattern, int i, int j) {
  // The result is used at once, so each pattern in the tables below, and each one passed directly,
  // has to exist in the key table. A renamed key needs its rows here changed in the same step.
  const config_key* key = find_config_key(pattern);
  // The flag is tested before the field is touched, so a secret's text never reaches the writer,
  // while the page still finds the element. Hiding depends on the key table's flag and covers only
  // values written through put_key; a field handed straight to the writer skips this test.
  if (key->flags & key_secret) {
    w.put_string(element, "");
    return;
  }
  // The pointer comes back untyped, into the live record. The caller therefore has to hold
  // config_lock until the value is written.
  const void* field = key_field(*key, i, j);
  switch (key->type) {
    // The casts below trust the key's type to match the C++ type of the field. If a field changes
    // between uint32_t, int32_t and std::string, its type in the key table has to change with it,
    // as the compiler can't notice a mismatch through the void pointer.
    case key_type::u32: w.put_uint(element, *static_cast<const uint32_t*>(field)); break;
    case key_type::i32: w.put_int(element, *static_cast<const int32_t*>(field)); break;
    case key_type::text: w.put_string(element, *static_cast<const std::string*>(field)); break;
    // A byte list has no writer call of its own; join_ints turns it into one text first.
    case key_type::bytes: w.put_string(element, join_ints(*static_cast<const byte_list*>(field))); break;
  }
}

// N is taken from the array itself, so a row can be added to a table without a count to update.
// The indices leave out the group: i is the stream, Wi-Fi profile or command number and j the
// overlay area. Tables of box-wide or group-wide keys use the zeros.
template <size_t N>
void put_items(xml_writer& w, const view_item (&items)[N], int i = 0, int j = 0) {
  // Row order is element order in the answer, so moving a row changes what the web API sends.
  for (const view_item& item : items) put_key(w, item.element, item.key, i, j);
}

// Out of range falls to the first entry, not the nearest one: with a count of 9, both 9 and -1
// give 0, while 8 stays 8.
int in_range(int value, int count) { return value >= 0 && value < count ? value : 0; }

// Ends at ipv6_gateway because the addresses and gateways found on the interface are written right
// after it, before the 4G values.
const view_item wired_items[] = {
    {"ip", "ip"},
    {"netmask", "netmask"},
    {"gateway", "gateway"},
    {"mac", "mac"},
    {"dhcp_enable", "dhcp_enable"},
    {"additional_enable", "additional_enable"},
    {"additional_ip", "additional_ip"},
    {"additional_mask", "additional_mask"},
    {"ipv6_mode", "ipv6_mode"},
    {"ipv6", "ipv6"},
    {"ipv6_prefix_len", "ipv6_prefix_len"},
    {"ipv6_gateway", "ipv6_gateway"},
};
const view_item g4_items[] = {
    {"g4_enable", "g4_enable"},   {"g4_apn", "g4_apn"},           {"g4_username", "g4_username"},
    {"g4_password", "g4_password"}, {"g4_auth_type", "g4_auth_type"},
};
const view_item wifi_items[] = {
    {"wifi_enable", "wifi_enable"},
    {"wifi_ap_mode", "wifi_ap_mode"},
    {"wifi_ap_mode_ip", "wifi_ap_mode_ip"},
    {"wifi_hostap_hw_mode", "wifi_hostap_hw_mode"},
    {"wifi_hostap_essid", "wifi_hostap_essid"},
    {"wifi_hostap_psk", "wifi_hostap_psk"},
    {"wifi_hostap_channel", "wifi_hostap_channel"},
};
// The element names are the same for each profile. What tells the profiles apart is the id of the
// enclosing wifi element, which is also the index that fills ap%d.
const view_item profile_items[] = {
    {"wifi_essid", "ap%d_essid"}, {"wifi_bssid", "ap%d_bssid"},     {"wifi_psk", "ap%d_psk"},
    {"wifi_ip", "ap%d_ip"},       {"wifi_netmask", "ap%d_netmask"}, {"wifi_gateway", "ap%d_gateway"},
    {"wifi_dhcp_enable", "ap%d_dhcp_enable"},
};
// Mixes box-wide keys with group-wide g%d_ audio keys. Both work in one table because it is
// written with index 0, the group being fixed.
const view_item service_items[] = {
    {"dns0", "dns0"},
    {"dns1", "dns1"},
    {"nat_addr", "nat_addr"},
    {"http_port", "http_port"},
    {"p_http_port", "p_http_port"},
    {"https_enable", "https_enable"},
    {"https_private_pass", "https_private_pass"},
    {"https_port", "https_port"},
    {"rtsp_port", "rtsp_port"},
    {"rtsp_g711", "g%d_rtsp_g711"},
    {"rtsp_g711_8k", "g%d_rtsp_g711_8k"},
    {"rtsp_g711_mu", "g%d_rtsp_g711_mu"},
    {"audio_left_right", "g%d_audio_left_right"},
    {"pte_g711", "g%d_pte_g711"},
    {"ts_over_rtsp", "ts_over_rtsp"},
    {"rtp_multicast", "rtp_multicast"},
    {"udp_ttl", "udp_ttl"},
    {"udp_sock_buf_size", "udp_sock_buf_size"},
    {"rtsp_udp_sock_buf_size", "rtsp_udp_sock_buf_size"},
    {"edid_index", "edid_index"},
    {"mtu_size", "mtu_size"},
    {"eth_speed", "eth_speed"},
    {"net_check", "net_check"},
    {"noaudio_reboot", "noaudio_reboot"},
    {"novideo_reboot", "novideo_reboot"},
    {"kick_all", "kick_all"},
    {"color_gamut", "color_gamut"},
    {"sdr_hdr", "sdr_hdr"},
    {"pc_tv", "pc_tv"},
    {"html_username", "html_username"},
    {"html_password", "html_password"},
    {"hostname", "hostname"},
    {"language", "language"},
};

// Group-wide keys only, so this table is written without a stream index. Its aenc_codec and
// aenc_bitrate rows appear again in the stream view and have to stay in step with it.
const view_item input_items[] = {
    {"ai_samplerate", "g%d_ai_samplerate"},
    {"aenc_samplerate", "g%d_aenc_samplerate"},
    {"aenc_samplerate_same_as_input", "g%d_aenc_samplerate_same_as_input"},
    {"aenc_bitrate", "g%d_aenc_bitrate"},
    {"aenc_codec", "g%d_aenc_codec"},
    {"aenc_input", "g%d_aenc_input"},
    {"analog_vol", "g%d_analog_vol"},
    {"digital_vol", "g%d_digital_vol"},
    {"denoise_enable", "g%d_denoise_enable"},
    {"denoise_db", "g%d_denoise_db"},
    {"agc_enable", "g%d_agc_enable"},
    {"agc_level", "g%d_agc_level"},
    {"vi_cap_x", "g%d_vi_cap_x"},
    {"vi_cap_y", "g%d_vi_cap_y"},
    {"vi_cap_width", "g%d_vi_cap_width"},
    {"vi_cap_height", "g%d_vi_cap_height"},
    {"vi_cap_framerate", "g%d_vi_cap_framerate"},
    {"vi_cap_interlaced", "g%d_vi_cap_interlaced"},
    {"vi_rotate", "g%d_vi_rotate"},
    {"vi_monochrome", "g%d_vi_monochrome"},
    {"vi_flip_mirror", "g%d_vi_flip_mirror"},
    {"vi_crop_enable", "g%d_vi_crop_enable"},
    {"vi_crop_x", "g%d_vi_crop_x"},
    {"vi_crop_y", "g%d_vi_crop_y"},
    {"vi_crop_width", "g%d_vi_crop_width"},
    {"vi_crop_height", "g%d_vi_crop_height"},
    {"gb28181_enable", "g%d_gb28181_enable"},
    {"gb28181_local_port", "g%d_gb28181_local_port"},
    {"gb28181_server_id", "g%d_gb28181_server_id"},
    {"gb28181_server_field", "g%d_gb28181_server_field"},
    {"gb28181_server_addr", "g%d_gb28181_server_addr"},
    {"gb28181_server_port", "g%d_gb28181_server_port"},
    {"gb28181_user_id", "g%d_gb28181_user_id"},
    {"gb28181_user_pwd", "g%d_gb28181_user_pwd"},
    {"gb28181_alive_time", "g%d_gb28181_alive_time"},
    {"gb28181_heartbeat_time", "g%d_gb28181_heartbeat_time"},
    {"gb28181_hbt_max_count", "g%d_gb28181_hbt_max_count"},
    {"gb28181_stream_id", "g%d_gb28181_stream_id"},
    {"gb28181_video_session", "g%d_gb28181_video_session"},
};

// Audio belongs to the group, not to a stream, so these elements carry the same values whichever
// stream is asked for.
const view_item stream_audio_items[] = {
    {"aenc_codec", "g%d_aenc_codec"},   {"aenc_bitrate", "g%d_aenc_bitrate"},
    {"rtsp_g711", "g%d_rtsp_g711"},     {"rtsp_g711_8k", "g%d_rtsp_g711_8k"},
    {"rtsp_g711_mu", "g%d_rtsp_g711_mu"}, {"audio_left_right", "g%d_audio_left_right"},
    {"pte_g711", "g%d_pte_g711"},
};
// Elements of the transport stream and SRT settings drop the venc_ that their keys have after the
// stream number. The PIDs in the next table have no venc_ in their keys either, so copy key names
// from the key table, not from a neighbouring row.
const view_item stream_encoder_items[] = {
    {"venc_profile", "g%d_s%d_venc_profile"},
    {"venc_max_qp", "g%d_s%d_venc_max_qp"},
    {"venc_min_qp", "g%d_s%d_venc_min_qp"},
    {"venc_rc_mode", "g%d_s%d_venc_rc_mode"},
    {"venc_bitrate", "g%d_s%d_venc_bitrate"},
    {"venc_cbr_stable", "g%d_s%d_venc_cbr_stable"},
    {"ts_muxrate", "g%d_s%d_venc_ts_muxrate"},
    {"ts_transport_stream_id", "g%d_s%d_venc_ts_transport_stream_id"},
    {"ts_original_network_id", "g%d_s%d_venc_ts_original_network_id"},
    {"ts_pmt_start_pid", "g%d_s%d_venc_ts_pmt_start_pid"},
    {"ts_start_pid", "g%d_s%d_venc_ts_start_pid"},
    {"ts_tables_version", "g%d_s%d_venc_ts_tables_version"},
    {"ts_tdt_enable", "g%d_s%d_venc_ts_tdt_enable"},
    {"ts_rc_mode", "g%d_s%d_venc_ts_rc_mode"},
    {"ts_service_id", "g%d_s%d_venc_ts_service_id"},
    {"ts_system_b", "g%d_s%d_venc_ts_system_b"},
    {"ts_service_name", "g%d_s%d_venc_ts_service_name"},
    {"ts_service_provider", "g%d_s%d_venc_ts_service_provider"},
    {"srt_latency", "g%d_s%d_venc_srt_latency"},
    {"srt_max_bandwidth", "g%d_s%d_venc_srt_max_bandwidth"},
};
// Ends with the agora settings because agora_publish_status, which comes from the record and not
// from a key row, has to follow them in the answer.
const view_item stream_output_items[] = {
    {"http_private_enable", "g%d_s%d_http_private_enable"},
    {"http_private_uri", "g%d_s%d_http_private_uri"},
    {"http_ts_enable", "g%d_s%d_http_ts_enable"},
    {"http_ts_uri", "g%d_s%d_http_ts_uri"},
    {"ts_video_pid", "g%d_s%d_ts_video_pid"},
    {"ts_audio_pid", "g%d_s%d_ts_audio_pid"},
    {"http_jpg_enable", "g%d_s%d_http_jpg_enable"},
    {"http_jpg_uri", "g%d_s%d_http_jpg_uri"},
    {"http_mjpg_enable", "g%d_s%d_http_mjpg_enable"},
    {"http_mjpg_uri", "g%d_s%d_http_mjpg_uri"},
    {"http_hls_enable", "g%d_s%d_http_hls_enable"},
    {"http_hls_uri", "g%d_s%d_http_hls_uri"},
    {"http_flv_enable", "g%d_s%d_http_flv_enable"},
    {"http_flv_uri", "g%d_s%d_http_flv_uri"},
    {"rtsp_enable", "g%d_s%d_rtsp_enable"},
    {"rtsp_uri", "g%d_s%d_rtsp_uri"},
    {"rtsp_multicast_ip", "g%d_s%d_rtsp_multicast_ip"},
    {"rtsp_multicast_port", "g%d_s%d_rtsp_multicast_port"},
    {"rtmp_enable", "g%d_s%d_rtmp_enable"},
    {"rtmp_uri", "g%d_s%d_rtmp_uri"},
    {"rtmp_publish_enable", "g%d_s%d_rtmp_publish_enable"},
    {"rtmp_publish_uri", "g%d_s%d_rtmp_publish_uri"},
    {"multicast_enable", "g%d_s%d_multicast_enable"},
    {"multicast_ip", "g%d_s%d_multicast_ip"},
    {"multicast_port", "g%d_s%d_multicast_port"},
    {"unicast_enable", "g%d_s%d_unicast_enable"},
    {"unicast_ip", "g%d_s%d_unicast_ip"},
    {"unicast_port", "g%d_s%d_unicast_port"},
    {"srt_enable", "g%d_s%d_srt_enable"},
    {"srt_listener_uri", "g%d_s%d_srt_listener_uri"},
    {"srt_port", "g%d_s%d_srt_port"},
    {"srt_publish_enable", "g%d_s%d_srt_publish_enable"},
    {"srt_publish_uri", "g%d_s%d_srt_publish_uri"},
    {"srt_key_enable", "g%d_s%d_srt_key_enable"},
    {"srt_key", "g%d_s%d_srt_key"},
    {"hls_publish_enable", "g%d_s%d_hls_publish_enable"},
    {"hls_publish_uri", "g%d_s%d_hls_publish_uri"},
    {"http_hls_fmp4_enable", "g%d_s%d_http_hls_fmp4_enable"},
    {"http_hls_fmp4_uri", "g%d_s%d_http_hls_fmp4_uri"},
    {"http_fmp4_enable", "g%d_s%d_http_fmp4_enable"},
    {"http_fmp4_uri", "g%d_s%d_http_fmp4_uri"},
    {"trtc_publish_enable", "g%d_s%d_trtc_publish_enable"},
    {"trtc_publish_app_id", "g%d_s%d_trtc_publish_app_id"},
    {"trtc_publish_room_id", "g%d_s%d_trtc_publish_room_id"},
    {"trtc_publish_room_id_type", "g%d_s%d_trtc_publish_room_id_type"},
    {"trtc_publish_user_id", "g%d_s%d_trtc_publish_user_id"},
    {"trtc_publish_user_sig", "g%d_s%d_trtc_publish_user_sig"},
    {"agora_publish_enable", "g%d_s%d_agora_publish_enable"},
    {"agora_publish_user_id", "g%d_s%d_agora_publish_user_id"},
    {"agora_publish_app_id", "g%d_s%d_agora_publish_app_id"},
    {"agora_publish_channel_id", "g%d_s%d_agora_publish_channel_id"},
    {"agora_publish_token", "g%d_s%d_agora_publish_token"},
};
// Kept apart from the other outputs because agora_publish_status is written between the two
// tables.
const view_item stream_whip_items[] = {
    {"whip_publish_enable", "g%d_s%d_whip_publish_enable"},
    {"whip_publish_server", "g%d_s%d_whip_publish_server"},
    {"whip_publish_uri", "g%d_s%d_whip_publish_uri"},
};

// The only table here that uses both indices: i picks the stream and j the area, so 2 and 1 show
// the second area of stream 2.
const view_item osd_items[] = {
    {"enable", "g%d_s%d_osd%d_enable"},       {"type", "g%d_s%d_osd%d_type"},   {"x", "g%d_s%d_osd%d_x"},
    {"y", "g%d_s%d_osd%d_y"},                 {"alpha", "g%d_s%d_osd%d_alpha"}, {"font_size", "g%d_s%d_osd%d_font_size"},
    {"color", "g%d_s%d_osd%d_color"},         {"bcolor", "g%d_s%d_osd%d_bcolor"}, {"txt", "g%d_s%d_osd%d_txt"},
    {"bmp", "g%d_s%d_osd%d_bmp"},
};

// Kept apart from the longer table because the derived mdns_name is written between them.
// field_to_frame appears here under its own name although interlaced_only_bottom already reflects
// it.
const view_item advanced_head_items[] = {
    {"field_to_frame", "field_to_frame"},
    {"ts_muxer", "ts_muxer"},
    {"ts_once", "ts_once"},
    {"httpts_password_enable", "httpts_password_enable"},
    {"onvif_password_enable", "onvif_password_enable"},
    {"http_no_auth", "http_no_auth"},
    {"telnetd_enable", "telnetd_enable"},
    {"samba_enable", "samba_enable"},
    {"mdns_enable", "mdns_enable"},
};
const view_item advanced_items[] = {
    {"onvif_enable", "onvif_enable"},
    {"ping_status_enable", "ping_status_enable"},
    {"rtsp_default_stream", "rtsp_default_stream"},
    {"g4_dns_order", "g4_dns_order"},
    {"route_order", "route_order"},
    {"ntp_server", "ntp_server"},
    {"ntp_enable", "ntp_enable"},
    {"time_zone", "time_zone"},
    {"hls_buffer_number", "hls_buffer_number"},
    {"hls_splitter_time", "hls_splitter_time"},
    {"vmix_compatible", "vmix_compatible"},
    {"audio_only", "audio_only"},
    {"video_only", "video_only"},
    {"no_sig_pic_always", "no_sig_pic_always"},
    {"av_sync_strategy", "av_sync_strategy"},
    {"vo_intf_sync", "vo_intf_sync"},
    {"hdmi_output_enable", "hdmi_output_enable"},
    {"analog_audio_output_enable", "analog_audio_output_enable"},
    {"pic_still_restart_stream", "pic_still_restart_stream"},
    {"sap_enable", "sap_enable"},
    {"sar_present", "sar_present"},
    {"sar_width", "sar_width"},
    {"sar_height", "sar_height"},
    {"auto_super_frame_reencode", "auto_super_frame_reencode"},
    {"slice_split_number", "slice_split_number"},
    {"file_split_time", "file_split_time"},
    {"file_record_type", "file_record_type"},
    {"no_record_no_sig", "no_record_no_sig"},
    {"cycle_record", "cycle_record"},
    {"read_only_file_system", "read_only_file_system"},
    {"min_qp", "min_qp"},
    {"max_qp", "max_qp"},
    {"i_qp", "i_qp"},
    {"p_qp", "p_qp"},
    {"deblocking_enable", "deblocking_enable"},
    {"deblocking_alpha", "deblocking_alpha"},
    {"deblocking_beta", "deblocking_beta"},
    {"schedule_restart_enable", "schedule_restart_enable"},
    {"schedule_restart_time", "schedule_restart_time"},
    {"net_packet_drop_threshold", "net_packet_drop_threshold"},
    {"remserial_server_mode", "remserial_server_mode"},
    {"remserial_baudrate", "remserial_baudrate"},
    {"remserial_tcp_port", "remserial_tcp_port"},
    {"remserial_remote_server", "remserial_remote_server"},
    {"frp_enable", "frp_enable"},
    {"frp_server_addr", "frp_server_addr"},
    {"frp_server_port", "frp_server_port"},
    {"frp_remote_port", "frp_remote_port"},
    {"frp_token", "frp_token"},
    {"udp_private_prefix", "udp_private_prefix"},
    {"udp_private_package_size", "udp_private_package_size"},
    {"audio_cache", "audio_cache"},
    {"no_sig_type", "no_sig_type"},
    {"csc_enable", "csc_enable"},
    {"csc_luminance", "csc_luminance"},
    {"csc_contrast", "csc_contrast"},
    {"csc_hue", "csc_hue"},
    {"csc_satuature", "csc_satuature"},
    {"vpss_contrast", "vpss_contrast"},
    {"vpss_ie_strength", "vpss_ie_strength"},
    {"vpss_sf_strength", "vpss_sf_strength"},
    {"vpss_tf_strength", "vpss_tf_strength"},
    {"vpss_cf_strength", "vpss_cf_strength"},
    {"vpss_ctf_strength", "vpss_ctf_strength"},
    {"vpss_cvbs_strength", "vpss_cvbs_strength"},
};

}  // namespace

void config_network_xml(xml_writer& w) {
  // The address lists come from shell commands: read them before taking the lock.
  std::vector<ipv6_address_entry> addresses;
  std::vector<std::string> gateways;
  // The device layer fills these lists. With the built-in answers they stay empty, and the two
  // enclosing elements are then written with nothing inside.
  device_facts().get_ipv6_addresses(addresses, "eth0");
  device_facts().get_ipv6_gateways(gateways, "eth0");

  // Held to the end of the function, so a setter can't change the record halfway and leave the
  // page with a mix of old and new network values.
  config_lock lock(config_mutex());
  const box_config& b = box_cfg();
  put_items(w, wired_items);
  w.raw("<ipv6_ips>\r\n");
  // Address and prefix length share one element, joined by a slash, so a prefix_len of 64 ends the
  // text in /64.
  for (const auto& a : addresses) w.raw("<ip>" + a.address + "/" + std::to_string(a.prefix_len) + "</ip>");
  w.raw("</ipv6_ips>\r\n");
  w.raw("<ipv6_gateways>\r\n");
  for (const auto& g : gateways) w.put_string("gateway", g);
  w.raw("</ipv6_gateways>\r\n");
  // Tells the page whether the modem is there, separately from g4_enable, which only says whether
  // it is wanted. The Wi-Fi pair below works the same way.
  w.put_uint("g4_dev_exist", b.g4_dev_exist);
  put_items(w, g4_items);
  w.put_uint("wifi_dev_exist", b.wifi_dev_exist);
  put_items(w, wifi_items);
  // The profile number serves twice, as the id shown to the page and as the index of the ap%d_
  // keys, so id 2 holds the ap2_ values.
  for (int n = 0; n < 3; ++n) {
    w.raw("<wifi id=\"" + std::to_string(n) + "\">\r\n");
    put_items(w, profile_items, n);
    w.raw("</wifi>\r\n");
  }
  put_items(w, service_items);
}

void config_input_audio_xml(xml_writer& w, int group) {
  group = 0;  // one input group
  config_lock lock(config_mutex());
  // Reports the group that was really used: a request for group 3 is answered with input 0.
  w.put_int("input", group);
  put_items(w, input_items);
}

// Mixes stored settings, taken through the key table, with run-time fields read straight from the
// record. The single calls between the tables exist to keep the web API's element order.
void config_stream_xml(xml_writer& w, int group, int stream) {
  group = 0;
  stream = in_range(stream, config_stream_count);
  config_lock lock(config_mutex());
  const group_config& g = group_cfg();
  // A reference into the live record, not a copy, so it is good only while the lock above is held.
  const stream_config& st = g.streams[stream];
  w.put_int("input", group);
  w.put_int("output", stream);
  put_items(w, stream_audio_items);
  // Computed by config_validate, so it can differ from what the user's settings suggest.
  w.put_uint("venc_enable", st.venc_enable);
  put_key(w, "venc_codec", "g%d_s%d_venc_codec", stream, 0);
  // A fixed list of names, the same for each stream. The record itself keeps the codec as a
  // number: 265, 96 or 1002.
  w.put_string("venc_codec_supported", "H.265,H.264,MJPEG");
  put_key(w, "venc_gop", "g%d_s%d_venc_gop", stream, 0);
  // The input's size, given beside the stream's own so the page can show both when the stream
  // follows the input.
  w.put_uint("vi_cap_width", g.vi_cap_width);
  w.put_uint("vi_cap_height", g.vi_cap_height);
  put_key(w, "venc_width_height_same_as_input", "g%d_s%d_venc_width_height_same_as_input", stream, 0);
  // The size config_validate settled on, not venc_prefer_width and venc_prefer_height. Width and
  // height are read under one lock, so they belong to the same validation.
  w.put_uint("venc_width", st.venc_width);
  w.put_uint("venc_height", st.venc_height);
  put_key(w, "venc_prefer_framerate", "g%d_s%d_venc_prefer_framerate", stream, 0);
  // The rate in effect, next to the preferred one just written; the two differ when
  // config_validate could not grant the wish.
  w.put_uint("venc_framerate", st.venc_framerate);
  put_items(w, stream_encoder_items, stream);
  put_items(w, stream_output_items, stream);
  w.put_string("agora_publish_status", st.agora_publish_status);
  put_items(w, stream_whip_items, stream);
  w.put_string("whip_publish_status", st.whip_publish_status);
  put_key(w, "sap_name", "g%d_s%d_sap_name", stream, 0);
}

void config_osd_xml(xml_writer& w, int group, int stream, int area) {
  (void)group;
  stream = in_range(stream, config_stream_count);
  area = in_range(area, config_osd_count);
  // With DHCP on, this reads the lease file, so it is done before config_lock is taken and other
  // threads don't wait for the file. Stream 8 returns before the address is needed and skips the
  // read.
  std::string address = stream == 8 ? std::string() : get_eth0_ip();
  config_lock lock(config_mutex());
  put_items(w, osd_items, stream, area);
  // Stream 8 gets its overlay values but no preview element.
  if (stream == 8) return;
  const group_config& g = group_cfg();
  // The stream's own MJPEG output is preferred. Failing that, streams 0-3 borrow the one five
  // places up: stream 2 uses stream 7, stream 3 uses stream 8. Streams 4-7 have no such
  // substitute, and the element is left out when nothing fits. Nothing is put between address and
  // URI, so the URI has to bring its own leading slash.
  if (g.streams[stream].http_mjpg_enable)
    w.put_string("preview", "http://" + address + g.streams[stream].http_mjpg_uri);
  else if (stream <= 3 && g.streams[stream + 5].http_mjpg_enable)
    w.put_string("preview", "http://" + address + g.streams[stream + 5].http_mjpg_uri);
}

void config_advanced_xml(xml_writer& w) {
  // Built from hostname on each call and not stored, so no table row can show it.
  std::string mdns_name = get_mdns_name();
  config_lock lock(config_mutex());
  const box_config& b = box_cfg();
  // Folds two stored fields into the one mode the page picks, the reverse of
  // interlace_pair_of_mode. field_to_frame wins: with both fields at 1 the page gets 2. With it at
  // 0 the page gets interlaced_only_bottom, 0 for the top field or 1 for the bottom one.
  if (b.field_to_frame)
    w.put_int("interlaced_only_bottom", 2);
  else
    w.put_uint("interlaced_only_bottom", b.interlaced_only_bottom);
  put_items(w, advanced_head_items);
  w.put_string("mdns_name", mdns_name);
  put_items(w, advanced_items);
  // Elements run from tty_cmd0 to tty_cmd19, so their names are built here and not listed in a
  // table. The temporary string lives until put_key returns, which keeps its c_str valid for the
  // call.
  for (int n = 0; n < 20; ++n) put_key(w, ("tty_cmd" + std::to_string(n)).c_str(), "tty_cmd%d", n, 0);
}
