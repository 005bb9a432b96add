// The box-wide half of the configuration record; fields are named by their box.ini keys.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using byte_list = std::vector<uint8_t>;

// One Wi-Fi network the station may join (keys "ap%d_...").
struct wifi_profile {
  std::string essid;
  std::string psk;  // secret
  std::string bssid;
  std::string ip;
  std::string netmask;
  std::string gateway;
  uint32_t dhcp_enable = 0;
};

// Threading rule: see config_lock.h. Numbers are read and written whole
// without a lock; text fields and byte lists are written only under
// config_lock, and read under it by any thread that is not the writer.
struct box_config {
  // Picture tuning.
  uint32_t csc_enable = 0;
  uint32_t csc_luminance = 0;
  uint32_t csc_contrast = 0;
  uint32_t csc_hue = 0;
  uint32_t csc_satuature = 0;
  uint32_t vpss_contrast = 0;
  uint32_t vpss_ie_strength = 0;
  uint32_t vpss_sf_strength = 0;
  uint32_t vpss_tf_strength = 0;
  uint32_t vpss_cf_strength = 0;
  uint32_t vpss_ctf_strength = 0;
  uint32_t vpss_cvbs_strength = 0;

  // Wired network.
  std::string ip;
  std::string netmask;
  std::string mac;
  std::string gateway;
  uint32_t additional_enable = 0;
  std::string additional_ip;
  std::string additional_mask;
  uint32_t ipv6_mode = 0;
  std::string ipv6;
  uint32_t ipv6_prefix_len = 0;
  std::string ipv6_gateway;
  uint32_t dhcp_enable = 0;

  // Wi-Fi.
  uint32_t wifi_enable = 0;
  uint32_t wifi_dev_exist = 0;  // run-time
  uint32_t wifi_ap_mode = 0;
  std::string wifi_ap_mode_ip;
  std::string wifi_ifname;  // run-time
  std::string wifi_mac;     // run-time
  std::string wifi_hostap_hw_mode;
  std::string wifi_hostap_essid;
  std::string wifi_hostap_psk;  // secret
  uint32_t wifi_hostap_channel = 0;
  uint32_t wifi_index = 0;  // run-time: written by the Wi-Fi supervisor
  wifi_profile wifi_profiles[3];

  // 4G modem and name servers.
  uint32_t g4_enable = 0;
  uint32_t g4_dev_exist = 0;  // run-time
  std::string g4_ifname;      // run-time
  std::string g4_apn;
  std::string g4_username;
  std::string g4_password;  // secret
  uint32_t g4_auth_type = 0;
  std::string dns0;
  std::string dns1;
  std::string nat_addr;

  // Ports and delivery.
  uint32_t device_number = 0;  // run-time
  uint32_t p_http_port = 0;
  uint32_t p_rtsp_port = 554;  // run-time: command line -t
  uint32_t wdt_enable = 1;     // run-time: command line -w
  uint32_t http_port = 0;
  uint32_t rtsp_port = 0;
  uint32_t https_enable = 0;
  uint32_t p_https_port = 443;  // run-time: command line -s
  uint32_t https_port = 0;
  std::string https_private_pass;  // secret
  uint32_t ts_over_rtsp = 0;
  uint32_t rtp_multicast = 0;
  uint32_t udp_ttl = 0;
  uint32_t udp_sock_buf_size = 0;
  uint32_t rtsp_udp_sock_buf_size = 0;

  // Media and device switches.
  uint32_t audio_only = 0;
  uint32_t video_only = 0;
  uint32_t av_sync_strategy = 0;
  uint32_t no_sig_pic_always = 0;
  uint32_t edid_index = 0;
  uint32_t mtu_size = 0;
  uint32_t eth_speed = 0;
  uint32_t net_check = 0;
  uint32_t noaudio_reboot = 0;
  uint32_t novideo_reboot = 0;
  uint32_t kick_all = 0;
  uint32_t color_gamut = 0;
  uint32_t sdr_hdr = 0;
  uint32_t pc_tv = 0;
  uint32_t ite_audio_tick_max = 0;
  uint32_t hdmi_output_enable = 0;
  uint32_t analog_audio_output_enable = 0;
  int32_t pic_still_restart_stream = 0;
  int32_t vo_intf_sync = 0;
  uint32_t debug_off_stream = 0;  // run-time
  uint32_t flv_needed = 0;        // run-time: config_validate
  uint32_t interlaced_only_bottom = 0;
  uint32_t field_to_frame = 0;
  uint32_t hls_splitter_time = 0;
  uint32_t hls_buffer_number = 0;
  uint32_t ts_muxer = 0;
  uint32_t ts_once = 0;
  uint32_t vmix_compatible = 0;
  uint32_t sap_enable = 0;
  uint32_t sar_present = 0;
  uint32_t sar_width = 0;
  uint32_t sar_height = 0;
  uint32_t auto_super_frame_reencode = 0;
  uint32_t slice_split_number = 0;

  // Recording, encoder limits, serial bridge, reverse proxy. What the
  // recorder is doing now is run-time state of its own (record_status.h).
  uint32_t file_record_type = 0;
  uint32_t file_split_time = 0;
  uint32_t no_record_no_sig = 0;
  uint32_t cycle_record = 0;
  uint32_t read_only_file_system = 0;
  uint32_t min_qp = 0;
  uint32_t max_qp = 0;
  uint32_t i_qp = 0;
  uint32_t p_qp = 0;
  uint32_t dsp_load = 0;  // run-time: config_validate
  int32_t deblocking_enable = 0;
  int32_t deblocking_alpha = 0;
  int32_t deblocking_beta = 0;
  uint32_t schedule_restart_enable = 0;
  uint32_t schedule_restart_time = 0;
  uint32_t net_packet_drop_threshold = 5000;
  uint32_t net_packet_dropped = 0;  // run-time
  uint32_t net_packet_sent = 0;     // run-time
  int32_t remserial_server_mode = 0;
  uint32_t remserial_baudrate = 0;
  uint32_t remserial_tcp_port = 0;
  std::string remserial_remote_server;
  uint32_t frp_enable = 0;
  std::string frp_server_addr;
  uint32_t frp_server_port = 0;
  uint32_t frp_remote_port = 0;
  std::string frp_token;  // secret

  // Services, logins and the rest.
  uint32_t httpts_password_enable = 0;
  uint32_t onvif_password_enable = 0;
  uint32_t http_no_auth = 0;
  uint32_t telnetd_enable = 0;
  uint32_t samba_enable = 0;
  uint32_t mdns_enable = 0;
  uint32_t onvif_enable = 0;
  uint32_t ping_status_enable = 0;
  int32_t rtsp_default_stream = 0;
  byte_list tty_cmd[20];
  uint32_t g4_dns_order = 0;
  uint32_t route_order = 0;
  int32_t time_zone = 0;
  uint32_t ntp_enable = 0;
  std::string ntp_server;
  uint32_t firmware_download = 0;
  std::string html_username;
  std::string html_password;  // secret
  std::string hostname;
  std::string language;
  std::string udp_private_prefix;
  uint32_t udp_private_package_size = 0;
  int32_t audio_cache = 0;
  int32_t no_sig_type = 0;
};

box_config& box_cfg();

// The wired interface's settings taken as one object (a copy).
struct wired_settings {
  std::string ip;
  std::string netmask;
  std::string mac;
  std::string gateway;
  uint32_t additional_enable = 0;
  std::string additional_ip;
  std::string additional_mask;
  uint32_t ipv6_mode = 0;
  std::string ipv6;
  uint32_t ipv6_prefix_len = 0;
  std::string ipv6_gateway;
  uint32_t dhcp_enable = 0;
};

// A copy of the wired settings taken under config_lock.
wired_settings config_wired_settings();
