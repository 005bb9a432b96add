// The box.ini key table, in the order config_save writes the keys.
#include "core/config/config_keys.h"

#include "core/config/box_config.h"
#include "core/config/config_lock.h"
#include "core/config/group_config.h"

#include <cstdio>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace {

// One probe instance per record type gives the field offsets.
template <class R>
const R& probe() {
  // One default-built object per record type lives for the whole run. Only the addresses of its
  // members are used, never their values, so no setting is read through it.
  static const R r{};
  return r;
}

// Maps a record type to the scope that decides its key prefix and how many instances it has. A
// type that matches none of the five falls off the end, which cannot be a constant expression, so
// row() refuses to build with it. No record type gives the tty scope; that row is written by hand
// in build_table.
template <class R>
constexpr key_scope scope_of() {
  if constexpr (std::is_same_v<R, box_config>) return key_scope::box;
  if constexpr (std::is_same_v<R, wifi_profile>) return key_scope::profile;
  if constexpr (std::is_same_v<R, group_config>) return key_scope::group;
  if constexpr (std::is_same_v<R, stream_config>) return key_scope::stream;
  if constexpr (std::is_same_v<R, osd_config>) return key_scope::osd;
}

// The tag must match the member's declared type exactly: at() and read_value cast the untyped
// pointer from key_field by this tag alone, so a wrong one would read or write the field as
// another type.
template <class T>
constexpr key_type type_of() {
  if constexpr (std::is_same_v<T, uint32_t>) return key_type::u32;
  if constexpr (std::is_same_v<T, int32_t>) return key_type::i32;
  if constexpr (std::is_same_v<T, std::string>) return key_type::text;
  if constexpr (std::is_same_v<T, byte_list>) return key_type::bytes;
}

// The placeholders are filled from left to right by expand_key, so their order here must be group,
// stream, overlay. Box and tty rows get no prefix; the tty row carries its placeholder in its own
// pattern.
const char* prefix_of(key_scope scope) {
  switch (scope) {
    case key_scope::profile: return "ap%d_";
    case key_scope::group: return "g%d_";
    case key_scope::stream: return "g%d_s%d_";
    case key_scope::osd: return "g%d_s%d_osd%d_";
    default: return "";
  }
}

// Builds one table row from a pointer to member; the record type and the field type are both
// deduced from it. row("x", &O::x) gives the pattern "g%d_s%d_osd%d_x", the bare name "x", the osd
// scope and the place of x inside one osd_config.
template <class R, class T>
config_key row(const char* name, T R::*member, key_default def = {}, value_check check = value_check::none,
               unsigned flags = 0) {
  // A bool or a 16-bit member would be overrun by the 32-bit store made through key_field, so such
  // a member stops the build here.
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, std::string>,
                "box.ini fields are uint32, int32 or text");
  constexpr key_scope scope = scope_of<R>();
  const R& r = probe<R>();
  // The distance is counted from the start of the member's own record, not from the whole
  // configuration. key_field adds it to whichever instance the indexes choose, so one row serves
  // every stream or overlay. offsetof would need the member's name, and only a pointer to it is at
  // hand.
  size_t offset = size_t(reinterpret_cast<const char*>(&(r.*member)) - reinterpret_cast<const char*>(&r));
  // The bare name is not unique: "ip" and "dhcp_enable" exist in both the box and the profile
  // records. The pattern tells them apart, which is why lookups go by pattern.
  return config_key{std::string(prefix_of(scope)) + name, name, scope, type_of<T>(), offset, def, check, flags};
}

constexpr int64_t u32_max = 4294967295;
// A private-stream piece and its 24-byte header travel in one UDP datagram.
constexpr int64_t private_piece_max = 65507 - 24;
// A constant mux rate (kbit/s) above what the encoder's top rate of 90000
// kbit/s can fill is no rate the muxer can pace.
constexpr int64_t max_mux_kbps = 100000;

// The values a number's users can work with; a value outside becomes the
// nearest end.
config_key within(config_key key, int64_t low, int64_t high) {
  // A number below the range becomes low and one above becomes high: with 1 to 128, 0 turns into 1
  // and 200 into 128. This call overwrites below and above, so or_else, above_becomes,
  // below_becomes and zero_kept go around it, never inside it.
  key.ranged = true;
  key.low = key.below = low;
  key.high = key.above = high;
  return key;
}

// A value outside the range becomes this one instead.
config_key or_else(config_key key, int64_t value) {
  // Both sides get the same replacement, which has to lie inside the range itself. With 1 to 35
  // and a replacement of 5, 40 becomes 5 and not 35.
  key.below = key.above = value;
  return key;
}

// A value above the range becomes this one; one below, the lowest.
config_key above_becomes(config_key key, int64_t value) {
  // Only the upper side changes. For udp_ttl, 300 becomes 128 although 255 is allowed, while 0
  // still becomes 1 through within().
  key.above = value;
  return key;
}

// A value below the range becomes this one; one above, the highest.
config_key below_becomes(config_key key, int64_t value) {
  // Only the lower side changes. A socket buffer size of 0 becomes 1048576, while a number above
  // 20971520 is still cut to 20971520.
  key.below = value;
  return key;
}

// A switch: 0 is off and any other value on.
config_key switch_key(config_key key) {
  // within() alone would turn a negative number into 0. Setting below to 1 makes -1 count as on,
  // the same as 5, which the upper end already turns into 1.
  key = within(std::move(key), 0, 1);
  key.below = 1;
  return key;
}

// A switch only 1 turns on: any other value is off.
config_key on_only_at_1(config_key key) { return or_else(within(std::move(key), 0, 1), 0); }

// The value must stay above that of the key of the same record named by
// pattern; one that is not becomes that value + step.
config_key above(config_key key, const char* pattern, int64_t step) {
  // The other key is named by its full pattern, prefix and placeholders included, as it stands in
  // the table; a bare name such as "venc_min_qp" matches no row.
  key.above_key = pattern;
  key.above_step = step;
  return key;
}

// A port a peer takes more ports after; with when, only while that box key is 1.
config_key port_run(config_key key, int after, const char* when = nullptr) {
  // after does not count the port itself: 3 means this port and the three that follow it, 1 means
  // a pair.
  key.ports_after = after;
  key.ports_after_if = when;
  return key;
}

// 0 stands for another source's value and is kept beside the range.
config_key zero_kept(config_key key) {
  // The flag is added with |= so that flags given to row(), key_secret for example, survive. With
  // a range of 176 to 3840, 0 stays 0 but 100 still becomes 176.
  key.flags |= key_zero_kept;
  return key;
}

// A value off the page's list becomes the choice it stands for.
config_key choice(config_key key, key_choice rule, int64_t a = 0, int64_t b = 0) {
  // What a and b mean depends on the rule. keep_else is given the two accepted numbers, replace is
  // given a number and its substitute, and link_speed needs neither.
  key.choice = rule;
  key.choice_a = a;
  key.choice_b = b;
  return key;
}

// Default builders.
key_default n(int64_t value) { return key_default{value, 0, nullptr, nullptr}; }
// The default grows with the index. linear(1234, 4) gives stream 0 port 1234 and stream 1 port
// 1238, so runs of four ports do not overlap. For an overlay key the index is the overlay's, not
// the stream's.
key_default linear(int64_t base, int64_t step) { return key_default{base, step, nullptr, nullptr}; }
// The pointer is stored, not the characters, so the text must outlive the table; string literals
// do.
key_default t(const char* text) { return key_default{0, 0, text, nullptr}; }
// A text whose "%d" takes base + index.
key_default t_index(const char* pattern, int64_t base = 0) { return key_default{base, 1, pattern, nullptr}; }
// The function is asked instead of number and step, for defaults that no straight line describes.
// It has to be a plain function or a lambda without captures. Text keys do not look at it.
key_default by(int64_t (*fn)(int)) { return key_default{0, 0, nullptr, fn}; }

// For a stream key the argument is the stream's number, so stream 0 starts at 1 and every later
// one at 0.
int64_t first_stream_only(int s) { return s == 0 ? 1 : 0; }
int64_t first_two_streams(int s) { return s <= 1 ? 1 : 0; }
// Streams 0 and 2 start with 265, streams 1 and 3 with 96, so neighbouring streams start with
// different codecs.
int64_t codec_by_parity(int s) { return s % 2 ? 96 : 265; }
// Stream sizes for the default 1920 x 1080 input.
int64_t default_width(int s) { return s == 0 ? 1920 : s == 1 ? 1280 : 640; }
// Must be changed together with default_width, branch by branch: the pairs are 1920 x 1080, 1280 x
// 720 and, from stream 2 on, 640 x 360, all of one shape.
int64_t default_height(int s) { return s == 0 ? 1080 : s == 1 ? 720 : 360; }

// Lets a row without a check still give flags, which come after the check in row()'s parameters.
constexpr value_check none = value_check::none;

// The order of the rows is the order of the file, and config_ini_text treats each run of
// neighbouring rows with one scope as a block repeated per index. A row of another scope put in
// the middle would split its block in two. The overlay rows must directly follow the stream rows,
// because each stream is written with its overlays behind it. config_read_file also walks this
// order when it stores values, whatever the order of the lines in the file.
std::vector<config_key> build_table() {
  using B = box_config;
  using W = wifi_profile;
  using G = group_config;
  using S = stream_config;
  using O = osd_config;
  using vc = value_check;
  std::vector<config_key> k;
  // Only a guess that saves regrowth; more rows than this still fit.
  k.reserve(280);

  k.push_back(row("ip", &B::ip, t("192.168.1.168"), vc::ipv4));
  k.push_back(row("netmask", &B::netmask, t("255.255.255.0"), vc::netmask));
  k.push_back(row("gateway", &B::gateway, t("192.168.1.1"), vc::ipv4_or_empty));
  k.push_back(switch_key(row("dhcp_enable", &B::dhcp_enable, n(0))));
  k.push_back(switch_key(row("additional_enable", &B::additional_enable, n(0))));
  k.push_back(row("additional_ip", &B::additional_ip, t("0.0.0.0"), vc::ipv4));
  k.push_back(row("additional_mask", &B::additional_mask, t("255.255.255.0"), vc::netmask));
  k.push_back(row("ipv6_mode", &B::ipv6_mode, n(1)));
  k.push_back(row("ipv6", &B::ipv6, t("fd00:0000:0000:0000:0192:0168:0001:0168"), vc::ipv6));
  k.push_back(within(row("ipv6_prefix_len", &B::ipv6_prefix_len, n(64)), 1, 128));
  k.push_back(row("ipv6_gateway", &B::ipv6_gateway, t("fe80::1"), vc::ipv6));
  // The 0 given here does not last: config_set_defaults replaces it at its end with 1 when the
  // modem is present. A line in a file read afterwards still wins over both. wifi_enable below
  // works the same way.
  k.push_back(switch_key(row("g4_enable", &B::g4_enable, n(0))));  // derived: g4_dev_exist
  k.push_back(row("g4_apn", &B::g4_apn, t(""), vc::apn));
  k.push_back(row("g4_username", &B::g4_username, t(""), vc::daemon_text));
  k.push_back(row("g4_password", &B::g4_password, t(""), vc::daemon_text, key_secret));
  k.push_back(row("g4_auth_type", &B::g4_auth_type, n(0)));
  k.push_back(switch_key(row("wifi_enable", &B::wifi_enable, n(0))));  // derived: wifi_dev_exist
  k.push_back(switch_key(row("wifi_ap_mode", &B::wifi_ap_mode, n(0))));
  k.push_back(row("wifi_ap_mode_ip", &B::wifi_ap_mode_ip, t("192.168.8.8"), vc::ipv4));
  k.push_back(row("wifi_hostap_hw_mode", &B::wifi_hostap_hw_mode, t("g"), vc::hw_mode));
  // A starting text only; config_set_defaults puts the device number behind it. Identifier bytes 1
  // and 44 make 1 * 256 + 44 = 300 and so "AP_Encoder_300", while number 0 leaves the text as it
  // is here.
  k.push_back(row("wifi_hostap_essid", &B::wifi_hostap_essid, t("AP_Encoder"), vc::daemon_text));
  k.push_back(row("wifi_hostap_psk", &B::wifi_hostap_psk, t("90537194"), vc::daemon_text, key_secret));
  k.push_back(within(row("wifi_hostap_channel", &B::wifi_hostap_channel, n(6)), 1, 161));

  // These rows form the profile block. It is written whole for ap0, then ap1, then ap2, before the
  // box rows that start again at dns0.
  k.push_back(row("essid", &W::essid, t(""), vc::daemon_text));
  k.push_back(row("bssid", &W::bssid, t(""), vc::mac_or_empty));
  k.push_back(row("psk", &W::psk, t(""), vc::daemon_text, key_secret));
  k.push_back(row("ip", &W::ip, t("192.168.0.168"), vc::ipv4));
  k.push_back(row("netmask", &W::netmask, t("255.255.255.0"), vc::netmask));
  k.push_back(row("gateway", &W::gateway, t("192.168.0.1"), vc::ipv4));
  k.push_back(switch_key(row("dhcp_enable", &W::dhcp_enable, n(1))));

  k.push_back(row("dns0", &B::dns0, t("8.8.8.8"), vc::ipv4_or_empty));
  k.push_back(row("dns1", &B::dns1, t("192.168.1.1"), vc::ipv4_or_empty));
  k.push_back(row("nat_addr", &B::nat_addr, t(""), vc::token));
  // Unlike dhcp_enable, where 2 counts as on, a 2 here is stored as 0.
  k.push_back(on_only_at_1(row("https_enable", &B::https_enable, n(0))));
  k.push_back(row("https_port", &B::https_port, n(8443), vc::port_or_off));
  k.push_back(row("https_private_pass", &B::https_private_pass, t(""), none, key_secret));
  k.push_back(row("http_port", &B::http_port, n(8086), vc::port_or_off));
  k.push_back(row("p_http_port", &B::p_http_port, n(80), vc::port));
  k.push_back(row("rtsp_port", &B::rtsp_port, n(8554), vc::port_or_off));
  k.push_back(switch_key(row("ts_over_rtsp", &B::ts_over_rtsp, n(0))));
  k.push_back(row("rtp_multicast", &B::rtp_multicast, n(0)));
  k.push_back(above_becomes(within(row("udp_ttl", &B::udp_ttl, n(64)), 1, 255), 128));
  k.push_back(below_becomes(within(row("udp_sock_buf_size", &B::udp_sock_buf_size, n(20971520)), 1, 20971520), 1048576));
  k.push_back(below_becomes(
      within(row("rtsp_udp_sock_buf_size", &B::rtsp_udp_sock_buf_size, n(20971520)), 1, 20971520), 1048576));
  k.push_back(switch_key(row("audio_only", &B::audio_only, n(0))));
  k.push_back(switch_key(row("video_only", &B::video_only, n(0))));
  k.push_back(switch_key(row("no_sig_pic_always", &B::no_sig_pic_always, n(0))));
  k.push_back(row("av_sync_strategy", &B::av_sync_strategy, n(1)));
  k.push_back(row("vo_intf_sync", &B::vo_intf_sync, n(-1)));
  k.push_back(row("edid_index", &B::edid_index, n(0)));
  k.push_back(row("mtu_size", &B::mtu_size, n(1500)));
  k.push_back(choice(row("eth_speed", &B::eth_speed, n(1000)), key_choice::link_speed));
  k.push_back(row("net_check", &B::net_check, n(1)));
  k.push_back(row("noaudio_reboot", &B::noaudio_reboot, n(0)));
  k.push_back(row("novideo_reboot", &B::novideo_reboot, n(0)));
  k.push_back(row("kick_all", &B::kick_all, n(0)));
  k.push_back(within(row("color_gamut", &B::color_gamut, n(2)), 0, 2));
  k.push_back(row("sdr_hdr", &B::sdr_hdr, n(1)));
  k.push_back(row("pc_tv", &B::pc_tv, n(1)));
  k.push_back(row("ite_audio_tick_max", &B::ite_audio_tick_max, n(5)));
  k.push_back(row("hdmi_output_enable", &B::hdmi_output_enable, n(1)));
  k.push_back(row("analog_audio_output_enable", &B::analog_audio_output_enable, n(1)));
  k.push_back(row("pic_still_restart_stream", &B::pic_still_restart_stream, n(-1)));
  k.push_back(row("html_username", &B::html_username, t("qorbu"), vc::token));
  k.push_back(row("html_password", &B::html_password, t("qorbu"), none, key_secret));
  k.push_back(row("firmware_download", &B::firmware_download, n(1)));
  k.push_back(row("hostname", &B::hostname, t("Encoder")));  // derived: device number suffix
  k.push_back(row("language", &B::language, t("chinese")));
  k.push_back(row("ts_muxer", &B::ts_muxer, n(1)));
  k.push_back(within(row("ts_once", &B::ts_once, n(7)), 1, 128));
  k.push_back(switch_key(row("httpts_password_enable", &B::httpts_password_enable, n(0))));
  k.push_back(switch_key(row("onvif_password_enable", &B::onvif_password_enable, n(0))));
  k.push_back(switch_key(row("http_no_auth", &B::http_no_auth, n(0))));
  k.push_back(row("telnetd_enable", &B::telnetd_enable, n(1)));
  k.push_back(switch_key(row("samba_enable", &B::samba_enable, n(1))));
  k.push_back(switch_key(row("mdns_enable", &B::mdns_enable, n(1))));
  k.push_back(switch_key(row("onvif_enable", &B::onvif_enable, n(1))));
  k.push_back(switch_key(row("ping_status_enable", &B::ping_status_enable, n(1))));
  k.push_back(row("rtsp_default_stream", &B::rtsp_default_stream, n(0)));
  k.push_back(row("g4_dns_order", &B::g4_dns_order, n(0)));
  k.push_back(row("route_order", &B::route_order, n(1)));
  // Hours east of UTC: the zones in use run from -12 to 14.
  k.push_back(within(row("time_zone", &B::time_zone, n(8)), -12, 14));
  // Only 1 runs the client, from box.ini as from a page.
  k.push_back(on_only_at_1(row("ntp_enable", &B::ntp_enable, n(0))));
  k.push_back(row("ntp_server", &B::ntp_server, t("pool.ntp.org"), vc::host));
  k.push_back(row("interlaced_only_bottom", &B::interlaced_only_bottom, n(1)));
  k.push_back(row("field_to_frame", &B::field_to_frame, n(0)));
  k.push_back(within(row("hls_buffer_number", &B::hls_buffer_number, n(3)), 3, 20));
  // Seconds between cuts; a page offers 3 to 20.
  k.push_back(within(row("hls_splitter_time", &B::hls_splitter_time, n(5)), 1, 20));
  k.push_back(switch_key(row("vmix_compatible", &B::vmix_compatible, n(0))));
  k.push_back(on_only_at_1(row("sap_enable", &B::sap_enable, n(1))));
  k.push_back(row("sar_present", &B::sar_present, n(0)));
  k.push_back(within(row("sar_width", &B::sar_width, n(1)), 1, 65535));
  k.push_back(within(row("sar_height", &B::sar_height, n(1)), 1, 65535));
  k.push_back(row("auto_super_frame_reencode", &B::auto_super_frame_reencode, n(1)));
  k.push_back(within(row("slice_split_number", &B::slice_split_number, n(1)), 1, 255));
  // In practice only the low end acts: parse_whole_number takes no magnitude above 4294967295, so
  // what gets corrected is 0 or a negative number, which becomes 1.
  k.push_back(within(row("file_split_time", &B::file_split_time, n(1800)), 1, u32_max));
  // 0 or 9, the two file kinds the recorder writes.
  k.push_back(choice(row("file_record_type", &B::file_record_type, n(9)), key_choice::keep_else, 0, 9));
  k.push_back(row("no_record_no_sig", &B::no_record_no_sig, n(1)));
  k.push_back(on_only_at_1(row("cycle_record", &B::cycle_record, n(0))));
  k.push_back(on_only_at_1(row("read_only_file_system", &B::read_only_file_system, n(0))));
  k.push_back(or_else(within(row("min_qp", &B::min_qp, n(5)), 1, 35), 5));
  // min_qp is at most 35, so the corrected value is at most 35 + 10 = 45 and never leaves this
  // key's own range. With min_qp 20, a max_qp of 15 becomes 30.
  k.push_back(above(within(row("max_qp", &B::max_qp, n(42)), 1, 50), "min_qp", 10));
  k.push_back(row("i_qp", &B::i_qp, n(25)));
  k.push_back(row("p_qp", &B::p_qp, n(25)));
  k.push_back(switch_key(row("deblocking_enable", &B::deblocking_enable, n(1))));
  k.push_back(within(row("deblocking_alpha", &B::deblocking_alpha, n(0)), -6, 6));
  k.push_back(within(row("deblocking_beta", &B::deblocking_beta, n(0)), -6, 6));
  k.push_back(switch_key(row("schedule_restart_enable", &B::schedule_restart_enable, n(0))));
  k.push_back(within(row("schedule_restart_time", &B::schedule_restart_time, n(180)), 0, 1439));
  k.push_back(within(row("net_packet_drop_threshold", &B::net_packet_drop_threshold, n(5000)), 50, 50000));
  k.push_back(row("remserial_server_mode", &B::remserial_server_mode, n(-1)));
  k.push_back(row("remserial_baudrate", &B::remserial_baudrate, n(9600)));
  k.push_back(row("remserial_tcp_port", &B::remserial_tcp_port, n(5150), vc::port));
  k.push_back(row("remserial_remote_server", &B::remserial_remote_server, t("192.168.1.169"), vc::host));
  k.push_back(switch_key(row("frp_enable", &B::frp_enable, n(0))));
  k.push_back(row("frp_server_addr", &B::frp_server_addr, t("192.168.1.100"), vc::host));
  k.push_back(row("frp_server_port", &B::frp_server_port, n(7000), vc::port));
  k.push_back(row("frp_remote_port", &B::frp_remote_port, n(7077), vc::port));
  k.push_back(row("frp_token", &B::frp_token, t(""), vc::daemon_text, key_secret));
  k.push_back(row("udp_private_prefix", &B::udp_private_prefix, t("ptl"), vc::name));
  // The upper end is 65507 - 24 = 65483, so 65500 is stored as 65483. The default of 1400 makes
  // 1424 bytes with its header, and 1452 with the IPv4 and UDP headers, which fits a 1500-byte
  // Ethernet packet.
  k.push_back(
      within(row("udp_private_package_size", &B::udp_private_package_size, n(1400)), 1, private_piece_max));
  k.push_back(within(row("audio_cache", &B::audio_cache, n(0)), -2000, 2000));
  k.push_back(row("no_sig_type", &B::no_sig_type, n(1)));
  k.push_back(row("csc_enable", &B::csc_enable, n(0)));
  k.push_back(or_else(within(row("csc_luminance", &B::csc_luminance, n(50)), 0, 100), 50));
  k.push_back(or_else(within(row("csc_contrast", &B::csc_contrast, n(50)), 0, 100), 50));
  k.push_back(or_else(within(row("csc_hue", &B::csc_hue, n(50)), 0, 100), 50));
  k.push_back(or_else(within(row("csc_satuature", &B::csc_satuature, n(50)), 0, 100), 50));
  k.push_back(or_else(within(row("vpss_contrast", &B::vpss_contrast, n(8)), 0, 63), 8));
  // The replacement is not the default here, unlike in the rows around it: a box without the line
  // starts at 0, but a line holding 20 gives 4.
  k.push_back(or_else(within(row("vpss_ie_strength", &B::vpss_ie_strength, n(0)), 0, 16), 4));
  k.push_back(or_else(within(row("vpss_sf_strength", &B::vpss_sf_strength, n(24)), 0, 255), 24));
  k.push_back(or_else(within(row("vpss_tf_strength", &B::vpss_tf_strength, n(12)), 0, 63), 12));
  k.push_back(or_else(within(row("vpss_cf_strength", &B::vpss_cf_strength, n(12)), 0, 255), 12));
  k.push_back(or_else(within(row("vpss_ctf_strength", &B::vpss_ctf_strength, n(16)), 0, 32), 16));
  k.push_back(or_else(within(row("vpss_cvbs_strength", &B::vpss_cvbs_strength, n(24)), 0, 32), 24));

  {
    // This row is built by hand because row() accepts neither an array nor a byte list, and
    // because its index stands at the end of the key and not in a prefix.
    const box_config& b = probe<box_config>();
    // Marks where the array starts. key_field picks the element by index for this scope and does
    // not add the offset.
    size_t offset = size_t(reinterpret_cast<const char*>(&b.tty_cmd[0]) - reinterpret_cast<const char*>(&b));
    // With key_no_default, config_set_defaults leaves the twenty lists as they are; a line in a
    // file replaces its list.
    k.push_back(config_key{"tty_cmd%d", "tty_cmd", key_scope::tty, key_type::bytes, offset, {}, none,
                           key_no_default});
  }

  // The rate the input reports; 0 is an input without audio.
  k.push_back(row("ai_samplerate", &G::ai_samplerate, n(48000)));
  // Any rate an audio encoder takes (MP3 also runs at the MPEG-2 rates); the
  // page offers 44100 and 48000 only, see its setter row.
  k.push_back(row("aenc_samplerate", &G::aenc_samplerate, n(48000)));
  k.push_back(switch_key(row("aenc_samplerate_same_as_input", &G::aenc_samplerate_same_as_input, n(0))));
  k.push_back(row("aenc_bitrate", &G::aenc_bitrate, n(128000)));
  k.push_back(row("aenc_codec", &G::aenc_codec, n(0)));
  k.push_back(row("aenc_input", &G::aenc_input, n(0)));
  k.push_back(or_else(within(row("analog_vol", &G::analog_vol, n(10)), -87, 86), 10));
  k.push_back(or_else(within(row("digital_vol", &G::digital_vol, n(0)), -50, 50), 0));
  k.push_back(switch_key(row("denoise_enable", &G::denoise_enable, n(0))));
  k.push_back(row("denoise_db", &G::denoise_db, n(15)));
  k.push_back(switch_key(row("agc_enable", &G::agc_enable, n(0))));
  k.push_back(within(row("agc_level", &G::agc_level, n(80)), 0, 100));
  k.push_back(switch_key(row("rtsp_g711", &G::rtsp_g711, n(0))));
  k.push_back(switch_key(row("rtsp_g711_8k", &G::rtsp_g711_8k, n(1))));
  k.push_back(switch_key(row("rtsp_g711_mu", &G::rtsp_g711_mu, n(0))));
  k.push_back(row("audio_left_right", &G::audio_left_right, n(0)));
  k.push_back(switch_key(row("pte_g711", &G::pte_g711, n(1))));
  k.push_back(row("vi_cap_x", &G::vi_cap_x, n(0)));
  k.push_back(row("vi_cap_y", &G::vi_cap_y, n(0)));
  k.push_back(or_else(within(row("vi_cap_width", &G::vi_cap_width, n(1920)), 1, 1920), 1920));
  k.push_back(or_else(within(row("vi_cap_height", &G::vi_cap_height, n(1080)), 1, 1200), 1080));
  k.push_back(or_else(within(row("vi_cap_framerate", &G::vi_cap_framerate, n(60)), 1, 200), 60));
  k.push_back(switch_key(row("vi_cap_interlaced", &G::vi_cap_interlaced, n(0))));
  k.push_back(within(row("vi_rotate", &G::vi_rotate, n(0)), 0, 3));
  k.push_back(switch_key(row("vi_monochrome", &G::vi_monochrome, n(0))));
  k.push_back(within(row("vi_flip_mirror", &G::vi_flip_mirror, n(0)), 0, 3));
  k.push_back(switch_key(row("vi_crop_enable", &G::vi_crop_enable, n(0))));
  k.push_back(within(row("vi_crop_x", &G::vi_crop_x, n(0)), 0, 4096));
  k.push_back(within(row("vi_crop_y", &G::vi_crop_y, n(0)), 0, 4096));
  k.push_back(within(row("vi_crop_width", &G::vi_crop_width, n(0)), 0, 4096));
  k.push_back(within(row("vi_crop_height", &G::vi_crop_height, n(0)), 0, 4096));
  k.push_back(on_only_at_1(row("gb28181_enable", &G::gb28181_enable, n(0))));
  k.push_back(or_else(within(row("gb28181_local_port", &G::gb28181_local_port, n(5060)), 2, 65499), 5060));
  k.push_back(row("gb28181_server_id", &G::gb28181_server_id, t("34020000002000000001"), vc::token));
  k.push_back(row("gb28181_server_field", &G::gb28181_server_field, t("3402000000"), vc::token));
  k.push_back(row("gb28181_server_addr", &G::gb28181_server_addr, t("192.168.20.177"), vc::host));
  k.push_back(or_else(within(row("gb28181_server_port", &G::gb28181_server_port, n(5061)), 2, 65499), 5060));
  k.push_back(row("gb28181_user_id", &G::gb28181_user_id, t("34020000001320000002"), vc::token));
  k.push_back(row("gb28181_user_pwd", &G::gb28181_user_pwd, t("90537194"), none, key_secret));
  k.push_back(within(row("gb28181_alive_time", &G::gb28181_alive_time, n(86400)), 100, 100000));
  k.push_back(within(row("gb28181_heartbeat_time", &G::gb28181_heartbeat_time, n(60)), 5, 3600));
  k.push_back(within(row("gb28181_hbt_max_count", &G::gb28181_hbt_max_count, n(3)), 3, 255));
  k.push_back(within(row("gb28181_stream_id", &G::gb28181_stream_id, n(0)), 0, 9));
  k.push_back(row("gb28181_video_session", &G::gb28181_video_session, t("52000000000000000000"), vc::token));

  // From here to sap_name the rows belong to one stream. In the default builders the index is the
  // stream's number.
  k.push_back(row("venc_codec", &S::venc_codec, by(codec_by_parity), vc::video_codec));
  k.push_back(within(row("venc_gop", &S::venc_gop, n(30)), 1, 300));
  k.push_back(row("venc_width_height_same_as_input", &S::venc_width_height_same_as_input, by(first_stream_only)));
  // The sizes the encoder takes; 0 is the input's size.
  k.push_back(zero_kept(within(row("venc_prefer_width", &S::venc_prefer_width, by(default_width)), 176, 3840)));
  // 0 is left alone and 100 becomes 144. config_set_defaults copies the preferred width, height
  // and rate into the working fields, so those start from these defaults too.
  k.push_back(zero_kept(within(row("venc_prefer_height", &S::venc_prefer_height, by(default_height)), 144, 2160)));
  // Frames a second (above 120 the stream runs at 60), or the input's rate
  // (6000000) or half of it (3000000).
  k.push_back(within(row("venc_prefer_framerate", &S::venc_prefer_framerate, n(3000000)), 1, 6000000));
  k.push_back(within(row("venc_profile", &S::venc_profile, n(2)), 0, 2));
  // The minimum stands in the next row, so a file load stores this field first, and the two can be
  // compared only once both are in. With a minimum of 35, a maximum of 20 becomes 45, still within
  // 50.
  k.push_back(above(within(row("venc_max_qp", &S::venc_max_qp, n(38)), 1, 50), "g%d_s%d_venc_min_qp", 10));
  k.push_back(or_else(within(row("venc_min_qp", &S::venc_min_qp, n(5)), 1, 35), 5));
  k.push_back(within(row("venc_rc_mode", &S::venc_rc_mode, n(1)), 0, 10));
  k.push_back(within(row("venc_bitrate", &S::venc_bitrate, n(3200)), 32, 90000));
  k.push_back(within(row("venc_cbr_stable", &S::venc_cbr_stable, n(1)), 1, 10));
  k.push_back(within(row("venc_ts_muxrate", &S::venc_ts_muxrate, n(0)), 0, max_mux_kbps));
  k.push_back(within(row("venc_ts_transport_stream_id", &S::venc_ts_transport_stream_id, n(101)), 1, 65535));
  k.push_back(within(row("venc_ts_original_network_id", &S::venc_ts_original_network_id, n(65281)), 1, 65535));
  k.push_back(row("venc_ts_pmt_start_pid", &S::venc_ts_pmt_start_pid, n(480), vc::first_pid));
  k.push_back(row("venc_ts_start_pid", &S::venc_ts_start_pid, n(481), vc::first_pid));
  k.push_back(within(row("venc_ts_tables_version", &S::venc_ts_tables_version, n(6)), 0, 31));
  k.push_back(switch_key(row("venc_ts_tdt_enable", &S::venc_ts_tdt_enable, n(0))));
  k.push_back(row("venc_ts_rc_mode", &S::venc_ts_rc_mode, n(0)));
  k.push_back(within(row("venc_ts_service_id", &S::venc_ts_service_id, n(1)), 1, 65535));
  k.push_back(row("venc_ts_system_b", &S::venc_ts_system_b, n(0)));
  k.push_back(row("venc_ts_service_name", &S::venc_ts_service_name, t("Live"), vc::name));
  k.push_back(row("venc_ts_service_provider", &S::venc_ts_service_provider, t("Encoder"), vc::name));
  k.push_back(within(row("venc_srt_latency", &S::venc_srt_latency, n(150)), 0, 10000));
  k.push_back(row("venc_srt_max_bandwidth", &S::venc_srt_max_bandwidth, n(0)));
  k.push_back(switch_key(row("http_private_enable", &S::http_private_enable, by(first_stream_only))));
  // Stream 2 starts with "/2.pte". The default HTTP paths of one stream differ in their endings
  // and those of two streams in their number, so none of them meet. A new HTTP output needs an
  // ending that is not taken yet.
  k.push_back(row("http_private_uri", &S::http_private_uri, t_index("/%d.pte"), vc::stream_path));
  k.push_back(switch_key(row("http_ts_enable", &S::http_ts_enable, by(first_stream_only))));
  k.push_back(row("ts_video_pid", &S::ts_video_pid, n(100), vc::pid));
  k.push_back(row("ts_audio_pid", &S::ts_audio_pid, n(200), vc::pid));
  k.push_back(row("http_ts_uri", &S::http_ts_uri, t_index("/%d.ts"), vc::stream_path));
  k.push_back(switch_key(row("http_jpg_enable", &S::http_jpg_enable, n(1))));
  k.push_back(row("http_jpg_uri", &S::http_jpg_uri, t_index("/%d.jpg"), vc::stream_path));
  k.push_back(switch_key(row("http_mjpg_enable", &S::http_mjpg_enable, n(1))));
  k.push_back(row("http_mjpg_uri", &S::http_mjpg_uri, t_index("/%d.mjpg"), vc::stream_path));
  k.push_back(switch_key(row("http_hls_enable", &S::http_hls_enable, n(0))));
  k.push_back(row("http_hls_uri", &S::http_hls_uri, t_index("/%d.m3u8"), vc::stream_path));
  k.push_back(switch_key(row("http_flv_enable", &S::http_flv_enable, by(first_two_streams))));
  k.push_back(row("http_flv_uri", &S::http_flv_uri, t_index("/%d.flv"), vc::stream_path));
  k.push_back(row("rtsp_enable", &S::rtsp_enable, by(first_stream_only)));
  k.push_back(row("rtsp_uri", &S::rtsp_uri, t_index("/%d"), vc::url_path));
  // rtsp_multicast_port and multicast_port both start at 1234, so it is the different group
  // address that keeps the two outputs apart on a box with default settings.
  k.push_back(row("rtsp_multicast_ip", &S::rtsp_multicast_ip, t("238.0.0.2"), vc::ipv4));
  // RTP and RTCP of the video, then of the audio: four ports from this one.
  k.push_back(port_run(row("rtsp_multicast_port", &S::rtsp_multicast_port, linear(1234, 4), vc::port), 3));
  k.push_back(switch_key(row("rtmp_enable", &S::rtmp_enable, n(0))));
  k.push_back(row("rtmp_uri", &S::rtmp_uri, t_index("/%d"), vc::url_path));
  k.push_back(switch_key(row("rtmp_publish_enable", &S::rtmp_publish_enable, n(0))));
  k.push_back(row("rtmp_publish_uri", &S::rtmp_publish_uri, t_index("rtmp://192.168.1.169/live/%d"), vc::url));
  k.push_back(switch_key(row("multicast_enable", &S::multicast_enable, n(0))));
  // All streams share this default group and are told apart by multicast_port, which rises by one
  // per stream.
  k.push_back(row("multicast_ip", &S::multicast_ip, t("238.0.0.1"), vc::ipv4));
  // Over RTP (rtp_multicast 1) a receiver takes the next port for RTCP.
  k.push_back(port_run(row("multicast_port", &S::multicast_port, linear(1234, 1), vc::port), 1, "rtp_multicast"));
  k.push_back(switch_key(row("unicast_enable", &S::unicast_enable, n(0))));
  k.push_back(row("unicast_ip", &S::unicast_ip, t(""), vc::ipv4_or_empty));
  // RTP and its RTCP port.
  k.push_back(port_run(row("unicast_port", &S::unicast_port, n(1000), vc::port), 1));
  k.push_back(switch_key(row("srt_enable", &S::srt_enable, n(0))));
  k.push_back(row("srt_listener_uri", &S::srt_listener_uri, t(""), vc::url));
  // Stream 0 gets 9000, stream 1 gets 9001 and so on, so each stream has a port of its own.
  k.push_back(row("srt_port", &S::srt_port, linear(9000, 1), vc::port));
  k.push_back(switch_key(row("srt_publish_enable", &S::srt_publish_enable, n(0))));
  // The base of 9000 makes the index land in the port: stream 2 gets 9000 + 2 = 9002, the same
  // number as its default srt_port.
  k.push_back(row("srt_publish_uri", &S::srt_publish_uri, t_index("srt://192.168.1.169:%d", 9000), vc::url));
  k.push_back(row("srt_key", &S::srt_key, t("4706283915"), none, key_secret));
  k.push_back(on_only_at_1(row("srt_key_enable", &S::srt_key_enable, n(0))));
  k.push_back(switch_key(row("hls_publish_enable", &S::hls_publish_enable, n(0))));
  k.push_back(row("hls_publish_uri", &S::hls_publish_uri,
                  t("https://a.upload.youtube.com/http_upload_hls?ehe=8883-2642-2035-4005-9006&mxre=7&bejj="), vc::url));
  k.push_back(switch_key(row("http_hls_fmp4_enable", &S::http_hls_fmp4_enable, n(0))));
  // The "_mp4" part is needed because http_hls_uri already uses the plain number with ".m3u8".
  k.push_back(row("http_hls_fmp4_uri", &S::http_hls_fmp4_uri, t_index("/%d_mp4.m3u8"), vc::stream_path));
  k.push_back(switch_key(row("http_fmp4_enable", &S::http_fmp4_enable, by(first_two_streams))));
  k.push_back(row("http_fmp4_uri", &S::http_fmp4_uri, t_index("/%d.mp4"), vc::stream_path));
  k.push_back(switch_key(row("trtc_publish_enable", &S::trtc_publish_enable, n(0))));
  k.push_back(row("trtc_publish_app_id", &S::trtc_publish_app_id, n(188166)));
  k.push_back(row("trtc_publish_room_id", &S::trtc_publish_room_id, t("8088"), vc::room_id));
  k.push_back(row("trtc_publish_room_id_type", &S::trtc_publish_room_id_type, n(1)));
  k.push_back(row("trtc_publish_user_id", &S::trtc_publish_user_id, t("guest"), vc::token));
  k.push_back(row("trtc_publish_user_sig", &S::trtc_publish_user_sig, t("QatWorbLimPe"), none, key_secret));
  k.push_back(row("agora_publish_enable", &S::agora_publish_enable, n(0)));
  k.push_back(row("agora_publish_user_id", &S::agora_publish_user_id, n(1000)));
  k.push_back(row("agora_publish_app_id", &S::agora_publish_app_id, t("w6o3e6e"), vc::token));
  k.push_back(row("agora_publish_channel_id", &S::agora_publish_channel_id, t("channel100"), vc::token));
  k.push_back(row("agora_publish_token", &S::agora_publish_token, t("QatWorbLimPe"), none, key_secret));
  k.push_back(switch_key(row("whip_publish_enable", &S::whip_publish_enable, n(0))));
  k.push_back(row("whip_publish_server", &S::whip_publish_server, t("https://webrtcpush.tlivesource.com/webrtc/v2/whip"), vc::url));
  k.push_back(row("whip_publish_uri", &S::whip_publish_uri,
                  t("webrtc://domain/AppName/StreamName?txSecret=xxxxx&txTime=xxxxx"), vc::url));
  k.push_back(row("sap_name", &S::sap_name, t_index("GROUP0_STREAM%d"), vc::name));

  k.push_back(switch_key(row("enable", &O::enable, n(0))));
  k.push_back(row("type", &O::type, n(0)));
  // Numbers are parsed as 64-bit, so -5 is seen as below the range and becomes 0 before it is
  // converted to the field's type.
  k.push_back(within(row("x", &O::x, n(10)), 0, 2147483647));
  // Overlay 0 starts at 10, overlay 1 at 62 and overlay 2 at 114, the same on each stream, so they
  // are stacked and not drawn over each other's origin.
  k.push_back(within(row("y", &O::y, linear(10, 52)), 0, 2147483647));
  k.push_back(or_else(within(row("alpha", &O::alpha, n(100)), 0, 128), 100));
  // The font sizes the overlay offers.
  k.push_back(within(row("font_size", &O::font_size, n(36)), 8, 72));
  // 0xF1F1F1 is stored as 0xF2F2F2.
  k.push_back(choice(row("color", &O::color, n(0)), key_choice::replace, 0xF1F1F1, 0xF2F2F2));
  k.push_back(row("bcolor", &O::bcolor, n(16777215)));
  k.push_back(row("txt", &O::txt, t("")));
  k.push_back(row("bmp", &O::bmp, t("logo1.osd"), vc::file_name));

  // Written last, to the /box/ copy only; its default is derived from the device identifier.
  k.push_back(row("mac", &B::mac, t("00:08:08:0a:1b:66"), vc::mac, key_box_copy_only));
  return k;
}

// Index that a key's default depends on.
int default_index(const config_key& key, int i, int j) { return key.scope == key_scope::osd ? j : i; }

// T has to be the type that key.type stands for, since nothing checks the cast. The callers pick
// it inside a switch on key.type.
template <class T>
T& at(const config_key& key, int i, int j) {
  return *static_cast<T*>(key_field(key, i, j));
}

}  // namespace

// The table is built on the first call, which C++ makes safe between threads, and is constant
// afterwards. References and pointers to its rows therefore stay good for the rest of the run.
const std::vector<config_key>& config_keys() {
  static const std::vector<config_key> table = build_table();
  return table;
}

// Takes the pattern as written in the table, "g%d_s%d_venc_gop", not an expanded key such as
// "g0_s1_venc_gop". The answer is null for a pattern that is not there. config_save uses the row
// of "mac" without testing it, so that row must keep its pattern.
const config_key* find_config_key(const std::string& pattern) {
  static const std::unordered_map<std::string, const config_key*> index = [] {
    std::unordered_map<std::string, const config_key*> m;
    // emplace keeps the first row when two share a pattern. The map stores addresses into the
    // finished table, which never moves its rows again.
    for (const auto& k : config_keys()) m.emplace(k.pattern, &k);
    return m;
  }();
  auto it = index.find(pattern);
  return it == index.end() ? nullptr : it->second;
}

// Turns a pattern and its indexes into the key as it stands in a file. An overlay row
// "g%d_s%d_osd%d_x" with i = 1 and j = 2 gives "g0_s1_osd2_x"; a box key has no placeholder and
// comes out unchanged. config_read_file and config_ini_text both use it, so keys are read and
// written in the same form.
std::string expand_key(const config_key& key, int i, int j) {
  // The first number stays 0 for group, stream and overlay keys, because there is a single group;
  // that is the "g0" in their names.
  int args[3] = {0, 0, 0};
  switch (key.scope) {
    case key_scope::profile:
    case key_scope::tty: args[0] = i; break;
    case key_scope::stream: args[1] = i; break;
    case key_scope::osd:
      args[1] = i;
      args[2] = j;
      break;
    default: break;
  }
  std::string out;
  out.reserve(key.pattern.size() + 4);
  int next = 0;
  for (size_t p = 0; p < key.pattern.size(); ++p) {
    // Only "%d" is replaced, at most three times. Any other '%', also one at the very end, is
    // copied as it is.
    if (key.pattern[p] == '%' && p + 1 < key.pattern.size() && key.pattern[p + 1] == 'd' && next < 3) {
      out += std::to_string(args[next++]);
      ++p;
    } else {
      out += key.pattern[p];
    }
  }
  return out;
}

// Gives the address of the live field, not of a copy, so the locking rules of the record apply to
// whoever uses it. The indexes are not checked: i must be below 3 for profiles, 20 for tty lists
// and config_stream_count for streams, and j below config_osd_count. for_each_instance produces
// exactly those.
void* key_field(const config_key& key, int i, int j) {
  char* base = nullptr;
  switch (key.scope) {
    case key_scope::box: base = reinterpret_cast<char*>(&box_cfg()); break;
    case key_scope::profile: base = reinterpret_cast<char*>(&box_cfg().wifi_profiles[i]); break;
    // Returns before the offset is added: the element's address is already complete, and adding
    // the array's offset would point elsewhere.
    case key_scope::tty: return &box_cfg().tty_cmd[i];
    case key_scope::group: base = reinterpret_cast<char*>(&group_cfg()); break;
    case key_scope::stream: base = reinterpret_cast<char*>(&group_cfg().streams[i]); break;
    case key_scope::osd: base = reinterpret_cast<char*>(&group_cfg().streams[i].osd[j]); break;
  }
  return base + key.offset;
}

// Calls fn once per instance before it returns, so a lambda may capture locals by reference. The
// limits 3 and 20 are also the array sizes in box_config and the loop limits in config_ini_text;
// change them together, or instances are skipped or indexed past the end.
void for_each_instance(const config_key& key, const std::function<void(int i, int j)>& fn) {
  switch (key.scope) {
    case key_scope::box:
    case key_scope::group: fn(0, 0); break;
    case key_scope::profile:
      for (int i = 0; i < 3; ++i) fn(i, 0);
      break;
    case key_scope::tty:
      for (int i = 0; i < 20; ++i) fn(i, 0);
      break;
    case key_scope::stream:
      for (int s = 0; s < config_stream_count; ++s) fn(s, 0);
      break;
    case key_scope::osd:
      for (int s = 0; s < config_stream_count; ++s)
        for (int a = 0; a < config_osd_count; ++a) fn(s, a);
      break;
  }
}

// A function wins over number and step. Otherwise linear(9000, 1) at index 2 gives 9000 + 1 * 2 =
// 9002, and n() has step 0, so it gives the same number for every index.
int64_t default_number(const config_key& key, int i, int j) {
  int index = default_index(key, i, j);
  if (key.def.by_index) return key.def.by_index(index);
  return key.def.number + key.def.step * index;
}

// Gives the table's own default only. The MAC, host name and access-point name derived from the
// device are put in front of it by config_default_text. A row without a text gives the empty
// string.
std::string default_text(const config_key& key, int i, int j) {
  if (!key.def.text) return std::string();
  std::string text = key.def.text;
  // Only the first "%d" is replaced; a second one would stay in the text. One inside a t() default
  // becomes 0, as its number and step are both 0.
  size_t pos = text.find("%d");
  if (pos != std::string::npos)
    text.replace(pos, 2, std::to_string(key.def.number + key.def.step * default_index(key, i, j)));
  return text;
}

// Writes into the live record, so the caller holds the configuration's lock, as
// config_set_defaults does. Numbers go through config_store_number because other threads read them
// without that lock.
void apply_default(const config_key& key, int i, int j) {
  if (key.flags & key_no_default) return;
  switch (key.type) {
    case key_type::u32: config_store_number(at<uint32_t>(key, i, j), uint32_t(default_number(key, i, j))); break;
    case key_type::i32: config_store_number(at<int32_t>(key, i, j), int32_t(default_number(key, i, j))); break;
    case key_type::text: at<std::string>(key, i, j) = default_text(key, i, j); break;
    case key_type::bytes: at<byte_list>(key, i, j).clear(); break;
  }
}

// The counterpart of read_value: what it returns is written after the ':' of a line and has to
// load back as the same setting.
std::string key_value_text(const config_key& key, int i, int j) {
  switch (key.type) {
    case key_type::u32: return std::to_string(at<uint32_t>(key, i, j));
    case key_type::i32: return std::to_string(at<int32_t>(key, i, j));
    case key_type::text: {
      // A value never adds a line: anything from the first CR, LF or NUL on is dropped.
      const std::string& v = at<std::string>(key, i, j);
      // The length 3 is needed, as a plain literal would end at its NUL and leave that byte out of
      // the search. "ab", a line feed and "cd" give "ab"; with none of the three present
      // find_first_of gives npos and the whole text is returned.
      return v.substr(0, v.find_first_of(std::string("\r\n\0", 3)));
    }
    case key_type::bytes: {
      std::string out;
      // The comma after the last number does no harm, since parse_byte_list skips empty pieces:
      // "1,3," loads as two numbers. An empty list gives an empty value, which read_value does not
      // take as a change.
      for (uint8_t b : at<byte_list>(key, i, j)) out += std::to_string(unsigned(b)) + ",";
      return out;
    }
  }
  return std::string();
}
