// The web setters' parameter table and the engine that walks it.
#include "servers/web/setter_rules.h"

#include "core/client_text.h"
#include "core/config/config_io.h"
#include "core/config/config_lock.h"
#include "core/config/config_validate.h"
#include "core/log.h"
#include "core/text_util.h"
#include "core/validate.h"
#include "outputs/publish/srt_url.h"
#include "servers/web/url_secrets.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <type_traits>
#include <utility>

namespace {

using K = setter_rule_kind;
using B = box_config;
using W = wifi_profile;
using G = group_config;
using S = stream_config;
using O = osd_config;
constexpr param_form I = param_form::i32;
constexpr param_form U = param_form::u32;
constexpr param_form T = param_form::text;

// Gives fld one object of each record type to measure in. It is a function-local static, so each
// type is built once, on first use, and nothing is ever read from it but addresses.
template <class R>
const R& probe() {
  static const R r{};
  return r;
}

// Turns a member pointer into a scope, a type and a byte offset, so one table can hold fields of
// five different structs. R picks the scope and F the type at compile time. setter_run::address
// later adds the offset to the base of the right box, profile, group, stream or overlay area.
template <class R, class F>
setter_field fld(F R::*member) {
  setter_field f;
  if constexpr (std::is_same_v<R, box_config>) f.scope = key_scope::box;
  if constexpr (std::is_same_v<R, wifi_profile>) f.scope = key_scope::profile;
  if constexpr (std::is_same_v<R, group_config>) f.scope = key_scope::group;
  if constexpr (std::is_same_v<R, stream_config>) f.scope = key_scope::stream;
  if constexpr (std::is_same_v<R, osd_config>) f.scope = key_scope::osd;
  // write_number and write_text cast the address back to one of these three types, so a member of
  // another type has to fail here, at compile time, and not at the cast.
  static_assert(std::is_same_v<F, uint32_t> || std::is_same_v<F, int32_t> || std::is_same_v<F, std::string>,
                "setters write uint32, int32 or text fields");
  if constexpr (std::is_same_v<F, uint32_t>) f.type = key_type::u32;
  if constexpr (std::is_same_v<F, int32_t>) f.type = key_type::i32;
  if constexpr (std::is_same_v<F, std::string>) f.type = key_type::text;
  const R& r = probe<R>();
  // The distance in bytes from the start of the object to the member: a member that begins 16
  // bytes in gives 16. key_of searches the key table by scope and this offset, so both must be
  // measured from the start of the same struct.
  f.offset = size_t(reinterpret_cast<const char*>(&(r.*member)) - reinterpret_cast<const char*>(&r));
  // Marks the row as one that names a stored field. refuse_other_routes_settings passes over rows
  // without it.
  f.set = true;
  return f;
}

// One row, with the arguments its rule takes chained on.
struct row_builder {
  setter_rule r;
  row_builder(setter_route route, const char* param, param_form form, K kind, setter_field field = {}) {
    r.route = route;
    r.param = param;
    r.form = form;
    r.kind = kind;
    r.field = field;
  }
  // What a, b and c mean depends on the kind: lowest and highest value for range, the kept value
  // and its replacement for keep_else, a length in a for max_len, min_len and hostname. For port,
  // b left at 0 means that the row adds no range to the key's.
  row_builder& args(int64_t a, int64_t b = 0, int64_t c = 0) {
    r.a = a;
    r.b = b;
    r.c = c;
    return *this;
  }
  // The choices, separated by '|', for one_of and prefix rows. The pointer itself is kept, so it
  // has to stay valid as long as the table does; string literals do.
  row_builder& list(const char* texts) {
    r.texts = texts;
    return *this;
  }
  // Names a second field tied to the row's own, such as the port that goes with an SRT address.
  // The SRT rows write it together with the first one.
  row_builder& other(setter_field f) {
    r.other = f;
    return *this;
  }
  // Flags are added to those already set, so several calls, or several flags in one call, add up.
  row_builder& then(unsigned follow) {
    r.follow |= follow;
    return *this;
  }
  // Lets push_back take the end of a chain directly, since args, list, other and then all return
  // the builder.
  operator setter_rule() const { return r; }
};

constexpr int64_t u32_max = 4294967295LL;

// Lists the rows route by route. setter_rules_of hands them out in this order, so a row whose
// check looks at another field of the same request, as max_qp looks at min_qp, belongs after the
// row that sets that field.
std::vector<setter_rule> build_rules() {
  using R = row_builder;
  std::vector<setter_rule> t;
  // Room set aside so the vector need not grow while it is filled. It is no limit: more rows than
  // this still fit.
  t.reserve(330);

  // ---- /set_output: the input group and one stream ----
  constexpr setter_route out = setter_route::output;
  // Rows of kind special have no case in take_number or take_text, so the route's own code has to
  // deal with them. They are still listed here so that find_setter_rule knows the name as one of
  // this route's.
  t.push_back(R(out, "input", I, K::special));
  t.push_back(R(out, "output", I, K::special));
  t.push_back(R(out, "restart", I, K::special));
  // in_range and any have no case of their own in take_number. Rows of both kinds are held to the
  // key's range by the check after the switch, and a value outside it refuses the request.
  t.push_back(R(out, "gb28181_enable", U, K::in_range, fld(&G::gb28181_enable)));
  // A port that port_conflicts_check reports as held is left out quietly, while one outside the
  // key's range refuses the whole request.
  t.push_back(R(out, "gb28181_local_port", I, K::port, fld(&G::gb28181_local_port)));
  t.push_back(R(out, "gb28181_server_id", T, K::any, fld(&G::gb28181_server_id)));
  t.push_back(R(out, "gb28181_server_field", T, K::any, fld(&G::gb28181_server_field)));
  t.push_back(R(out, "gb28181_server_addr", T, K::any, fld(&G::gb28181_server_addr)));
  t.push_back(R(out, "gb28181_server_port", I, K::in_range, fld(&G::gb28181_server_port)));
  t.push_back(R(out, "gb28181_user_id", T, K::any, fld(&G::gb28181_user_id)));
  t.push_back(R(out, "gb28181_user_pwd", T, K::any, fld(&G::gb28181_user_pwd)));
  t.push_back(R(out, "gb28181_alive_time", I, K::in_range, fld(&G::gb28181_alive_time)));
  t.push_back(R(out, "gb28181_heartbeat_time", I, K::in_range, fld(&G::gb28181_heartbeat_time)));
  t.push_back(R(out, "gb28181_hbt_max_count", I, K::in_range, fld(&G::gb28181_hbt_max_count)));
  t.push_back(R(out, "gb28181_stream_id", I, K::in_range, fld(&G::gb28181_stream_id)));
  t.push_back(R(out, "gb28181_video_session", T, K::any, fld(&G::gb28181_video_session)));
  // The codec and its bit rate are one pair (see web_setters.cpp).
  t.push_back(R(out, "aenc_codec", I, K::special, fld(&G::aenc_codec)).other(fld(&G::aenc_bitrate)));
  // Narrower than the key: the page offers 44100 and 48000, while box.ini may
  // hold the other rates an encoder takes (MP3 at 22050 or 24000).
  t.push_back(R(out, "aenc_samplerate", U, K::keep_else, fld(&G::aenc_samplerate)).args(44100, 48000));
  // A settled row first lets config_number_settled adjust the number and then has the result
  // checked against the key's range, so a value that can be adjusted does not refuse the request.
  t.push_back(R(out, "samplerate_same_as_input", U, K::settled, fld(&G::aenc_samplerate_same_as_input)));
  t.push_back(R(out, "aenc_input", U, K::any, fld(&G::aenc_input)));
  t.push_back(R(out, "analog_vol", I, K::in_range, fld(&G::analog_vol)));
  t.push_back(R(out, "digital_vol", I, K::in_range, fld(&G::digital_vol)));
  t.push_back(R(out, "denoise_enable", I, K::settled, fld(&G::denoise_enable)));
  t.push_back(R(out, "denoise_db", I, K::any, fld(&G::denoise_db)));
  t.push_back(R(out, "agc_enable", I, K::settled, fld(&G::agc_enable)));
  t.push_back(R(out, "agc_level", I, K::in_range, fld(&G::agc_level)));
  t.push_back(R(out, "rtsp_g711", U, K::settled, fld(&G::rtsp_g711)));
  t.push_back(R(out, "rtsp_g711_8k", U, K::settled, fld(&G::rtsp_g711_8k)));
  t.push_back(R(out, "rtsp_g711_mu", U, K::settled, fld(&G::rtsp_g711_mu)));
  t.push_back(R(out, "audio_left_right", U, K::any, fld(&G::audio_left_right)));
  t.push_back(R(out, "pte_g711", U, K::settled, fld(&G::pte_g711)));
  t.push_back(R(out, "venc_codec", I, K::any, fld(&S::venc_codec)));
  t.push_back(R(out, "venc_gop", I, K::in_range, fld(&S::venc_gop)));
  // Taken for streams 0 and 1 only. For a higher stream take returns false before it reads the
  // value, and the request is not refused for it.
  t.push_back(R(out, "venc_width_height_same_as_input", I, K::any, fld(&S::venc_width_height_same_as_input))
                  .then(follow_first_two_streams));
  // The key's range without its 0 (the input's size): a page asks for the
  // input's size with venc_width_height_same_as_input.
  t.push_back(R(out, "venc_width", I, K::range, fld(&S::venc_prefer_width)).args(176, 3840));
  t.push_back(R(out, "venc_height", I, K::range, fld(&S::venc_prefer_height)).args(144, 2160));
  t.push_back(R(out, "venc_framerate", I, K::in_range, fld(&S::venc_prefer_framerate)));
  t.push_back(R(out, "venc_profile", I, K::in_range, fld(&S::venc_profile)));
  t.push_back(R(out, "venc_rc_mode", I, K::in_range, fld(&S::venc_rc_mode)));
  t.push_back(R(out, "venc_bitrate", U, K::in_range, fld(&S::venc_bitrate)));
  t.push_back(R(out, "venc_cbr_stable", U, K::in_range, fld(&S::venc_cbr_stable)));
  t.push_back(R(out, "ts_muxrate", U, K::in_range, fld(&S::venc_ts_muxrate)));
  // This row comes before max_qp on purpose of the comparison there: with 20 stored and a request
  // for min_qp 30 and max_qp 25, a caller that walks the rows in order compares 25 with 30 and
  // keeps the old max_qp.
  t.push_back(R(out, "min_qp", U, K::in_range, fld(&S::venc_min_qp)));
  t.push_back(R(out, "max_qp", U, K::above_min, fld(&S::venc_max_qp)));
  t.push_back(R(out, "ts_transport_stream_id", U, K::in_range, fld(&S::venc_ts_transport_stream_id)));
  t.push_back(R(out, "ts_original_network_id", U, K::in_range, fld(&S::venc_ts_original_network_id)));
  t.push_back(R(out, "ts_pmt_start_pid", U, K::any, fld(&S::venc_ts_pmt_start_pid)));
  t.push_back(R(out, "ts_start_pid", U, K::any, fld(&S::venc_ts_start_pid)));
  t.push_back(R(out, "ts_tables_version", U, K::in_range, fld(&S::venc_ts_tables_version)));
  t.push_back(R(out, "ts_tdt_enable", U, K::settled, fld(&S::venc_ts_tdt_enable)));
  t.push_back(R(out, "ts_rc_mode", U, K::any, fld(&S::venc_ts_rc_mode)));
  t.push_back(R(out, "ts_service_id", U, K::in_range, fld(&S::venc_ts_service_id)));
  t.push_back(R(out, "ts_system_b", U, K::any, fld(&S::venc_ts_system_b)));
  t.push_back(R(out, "ts_service_name", T, K::any, fld(&S::venc_ts_service_name)));
  t.push_back(R(out, "ts_service_provider", T, K::any, fld(&S::venc_ts_service_provider)));
  t.push_back(R(out, "srt_latency", U, K::settled, fld(&S::venc_srt_latency)));
  t.push_back(R(out, "srt_max_bandwidth", U, K::any, fld(&S::venc_srt_max_bandwidth)));
  t.push_back(R(out, "http_private_enable", I, K::in_range, fld(&S::http_private_enable)));
  // A path that normalize_path does not accept leaves the stored one in place, without refusing
  // the request. The other web paths of a stream follow the same rule.
  t.push_back(R(out, "http_private_uri", T, K::path, fld(&S::http_private_uri)));
  t.push_back(R(out, "http_ts_enable", I, K::in_range, fld(&S::http_ts_enable)));
  t.push_back(R(out, "http_ts_uri", T, K::path, fld(&S::http_ts_uri)));
  t.push_back(R(out, "http_jpg_enable", I, K::in_range, fld(&S::http_jpg_enable)));
  t.push_back(R(out, "http_jpg_uri", T, K::path, fld(&S::http_jpg_uri)));
  t.push_back(R(out, "http_mjpg_enable", I, K::in_range, fld(&S::http_mjpg_enable)));
  t.push_back(R(out, "http_mjpg_uri", T, K::path, fld(&S::http_mjpg_uri)));
  t.push_back(R(out, "http_hls_enable", I, K::in_range, fld(&S::http_hls_enable)));
  t.push_back(R(out, "http_hls_uri", T, K::path, fld(&S::http_hls_uri)));
  t.push_back(R(out, "http_flv_enable", I, K::in_range, fld(&S::http_flv_enable)));
  t.push_back(R(out, "http_flv_uri", T, K::path, fld(&S::http_flv_uri)));
  t.push_back(R(out, "rtsp_enable", I, K::any, fld(&S::rtsp_enable)));
  t.push_back(R(out, "rtsp_uri", T, K::path, fld(&S::rtsp_uri)));
  t.push_back(R(out, "rtsp_multicast_ip", T, K::any, fld(&S::rtsp_multicast_ip)));
  t.push_back(R(out, "rtsp_multicast_port", U, K::any, fld(&S::rtsp_multicast_port)));
  t.push_back(R(out, "ts_video_pid", I, K::any, fld(&S::ts_video_pid)));
  t.push_back(R(out, "ts_audio_pid", I, K::any, fld(&S::ts_audio_pid)));
  t.push_back(R(out, "rtmp_enable", I, K::in_range, fld(&S::rtmp_enable)));
  t.push_back(R(out, "rtmp_uri", T, K::path, fld(&S::rtmp_uri)));
  t.push_back(R(out, "rtmp_publish_enable", I, K::in_range, fld(&S::rtmp_publish_enable)));
  t.push_back(R(out, "rtmp_publish_uri", T, K::prefix, fld(&S::rtmp_publish_uri))
                  .list("rtmp://|rtsp://|rtmps://|rtmpt://")
                  .then(url_secrets));
  t.push_back(R(out, "multicast_enable", I, K::in_range, fld(&S::multicast_enable)));
  t.push_back(R(out, "multicast_ip", T, K::any, fld(&S::multicast_ip)));
  t.push_back(R(out, "multicast_port", I, K::in_range, fld(&S::multicast_port)));
  t.push_back(R(out, "unicast_enable", I, K::in_range, fld(&S::unicast_enable)));
  t.push_back(R(out, "unicast_ip", T, K::ipv4, fld(&S::unicast_ip)));
  t.push_back(R(out, "unicast_port", I, K::in_range, fld(&S::unicast_port)));
  t.push_back(R(out, "srt_enable", I, K::in_range, fld(&S::srt_enable)));
  // This row and srt_port below keep each other in step: an address sets the port from its text,
  // and a port rewrites the address. A request with both, taken in table order, ends with the
  // address made from the port.
  t.push_back(R(out, "srt_listener_uri", T, K::srt_url, fld(&S::srt_listener_uri))
                  .other(fld(&S::srt_port))
                  .then(follow_srt_port | url_secrets));
  // A new port replaces the whole listener address and does not just edit its port, so whatever
  // else the old address carried, such as options, is gone from it afterwards.
  t.push_back(R(out, "srt_port", I, K::in_range, fld(&S::srt_port))
                  .other(fld(&S::srt_listener_uri))
                  .then(follow_srt_listener));
  t.push_back(R(out, "srt_publish_enable", I, K::in_range, fld(&S::srt_publish_enable)));
  t.push_back(R(out, "srt_publish_uri", T, K::srt_url, fld(&S::srt_publish_uri)).then(url_secrets));
  t.push_back(R(out, "srt_key_enable", U, K::in_range, fld(&S::srt_key_enable)));
  // At most 32 bytes, counted with size(), so a character that takes several bytes in UTF-8 counts
  // as several. A longer key refuses the request.
  t.push_back(R(out, "srt_key", T, K::max_len, fld(&S::srt_key)).args(32));
  t.push_back(R(out, "hls_publish_enable", U, K::in_range, fld(&S::hls_publish_enable)));
  t.push_back(R(out, "hls_publish_uri", T, K::prefix, fld(&S::hls_publish_uri)).list("https://").then(url_secrets));
  t.push_back(R(out, "http_hls_fmp4_enable", U, K::in_range, fld(&S::http_hls_fmp4_enable)));
  t.push_back(R(out, "http_hls_fmp4_uri", T, K::path, fld(&S::http_hls_fmp4_uri)));
  t.push_back(R(out, "http_fmp4_enable", U, K::in_range, fld(&S::http_fmp4_enable)));
  t.push_back(R(out, "http_fmp4_uri", T, K::path, fld(&S::http_fmp4_uri)));
  t.push_back(R(out, "trtc_publish_enable", U, K::in_range, fld(&S::trtc_publish_enable)));
  t.push_back(R(out, "trtc_publish_app_id", U, K::any, fld(&S::trtc_publish_app_id)));
  t.push_back(R(out, "trtc_publish_room_id", T, K::any, fld(&S::trtc_publish_room_id)));
  t.push_back(R(out, "trtc_publish_room_id_type", U, K::any, fld(&S::trtc_publish_room_id_type)));
  t.push_back(R(out, "trtc_publish_user_id", T, K::any, fld(&S::trtc_publish_user_id)));
  t.push_back(R(out, "trtc_publish_user_sig", T, K::any, fld(&S::trtc_publish_user_sig)));
  t.push_back(R(out, "agora_publish_enable", U, K::any, fld(&S::agora_publish_enable)));
  t.push_back(R(out, "agora_publish_user_id", U, K::any, fld(&S::agora_publish_user_id)));
  t.push_back(R(out, "agora_publish_app_id", T, K::any, fld(&S::agora_publish_app_id)));
  t.push_back(R(out, "agora_publish_channel_id", T, K::any, fld(&S::agora_publish_channel_id)));
  t.push_back(R(out, "agora_publish_token", T, K::any, fld(&S::agora_publish_token)));
  t.push_back(R(out, "agora_publish_status", T, K::any, fld(&S::agora_publish_status)));
  t.push_back(R(out, "whip_publish_enable", U, K::in_range, fld(&S::whip_publish_enable)));
  t.push_back(R(out, "whip_publish_server", T, K::any, fld(&S::whip_publish_server)).then(url_secrets));
  t.push_back(R(out, "whip_publish_uri", T, K::any, fld(&S::whip_publish_uri)).then(url_secrets));
  t.push_back(R(out, "whip_publish_status", T, K::any, fld(&S::whip_publish_status)));
  t.push_back(R(out, "sap_name", T, K::any, fld(&S::sap_name)));

  // ---- /set_adv: box-wide advanced settings ----
  constexpr setter_route adv = setter_route::adv;
  t.push_back(R(adv, "interlaced_only_bottom", U, K::any, fld(&B::interlaced_only_bottom)));
  // take does nothing itself for this flag, nor for follow_av_exclusive and follow_time_zone
  // further down. It adds them to the run's follow member, and whoever runs the setter acts on
  // them after the rows are taken.
  t.push_back(R(adv, "field_to_frame", U, K::any, fld(&B::field_to_frame)).then(follow_interlace_pair));
  t.push_back(R(adv, "vga_auto_adjust", U, K::special));
  // A page cuts 3 to 20 seconds; shorter cuts are written into box.ini by hand.
  t.push_back(R(adv, "hls_splitter_time", U, K::range, fld(&B::hls_splitter_time)).args(3, 20));
  t.push_back(R(adv, "hls_buffer_number", U, K::in_range, fld(&B::hls_buffer_number)));
  t.push_back(R(adv, "ts_muxer", U, K::any, fld(&B::ts_muxer)));
  t.push_back(R(adv, "ts_once", U, K::settled, fld(&B::ts_once)));
  t.push_back(R(adv, "vmix_compatible", U, K::settled, fld(&B::vmix_compatible)));
  t.push_back(R(adv, "audio_only", U, K::settled, fld(&B::audio_only)));
  t.push_back(R(adv, "video_only", U, K::settled, fld(&B::video_only)).then(follow_av_exclusive));
  t.push_back(R(adv, "no_sig_pic_always", U, K::settled, fld(&B::no_sig_pic_always)));
  t.push_back(R(adv, "av_sync_strategy", U, K::any, fld(&B::av_sync_strategy)));
  t.push_back(R(adv, "vo_intf_sync", I, K::any, fld(&B::vo_intf_sync)));
  t.push_back(R(adv, "hdmi_output_enable", I, K::any, fld(&B::hdmi_output_enable)));
  t.push_back(R(adv, "analog_audio_output_enable", I, K::any, fld(&B::analog_audio_output_enable)));
  t.push_back(R(adv, "pic_still_restart_stream", I, K::any, fld(&B::pic_still_restart_stream)));
  t.push_back(R(adv, "httpts_password_enable", U, K::settled, fld(&B::httpts_password_enable)));
  t.push_back(R(adv, "onvif_password_enable", U, K::settled, fld(&B::onvif_password_enable)));
  t.push_back(R(adv, "http_no_auth", U, K::settled, fld(&B::http_no_auth)));
  t.push_back(R(adv, "onvif_enable", U, K::settled, fld(&B::onvif_enable)));
  t.push_back(R(adv, "ping_status_enable", U, K::settled, fld(&B::ping_status_enable)));
  t.push_back(R(adv, "telnetd_enable", U, K::any, fld(&B::telnetd_enable)));
  t.push_back(R(adv, "samba_enable", U, K::settled, fld(&B::samba_enable)));
  t.push_back(R(adv, "mdns_enable", U, K::settled, fld(&B::mdns_enable)));
  // Shown by the view but made from the host name: checked, never stored.
  t.push_back(R(adv, "mdns_name", T, K::special));
  t.push_back(R(adv, "rtsp_default_stream", I, K::any, fld(&B::rtsp_default_stream)));
  t.push_back(R(adv, "g4_dns_order", U, K::any, fld(&B::g4_dns_order)));
  t.push_back(R(adv, "route_order", U, K::any, fld(&B::route_order)));
  // The page's list of zones ends at 12; a zone east of it is written into box.ini by hand.
  t.push_back(R(adv, "time_zone", I, K::range, fld(&B::time_zone)).args(-12, 12).then(follow_time_zone));
  // "0" clears the server name. Anything else that is not empty has to pass is_valid_host, or the
  // request is refused.
  t.push_back(R(adv, "ntp_server", T, K::zero_clears_or_host, fld(&B::ntp_server)));
  t.push_back(R(adv, "ntp_enable", U, K::special, fld(&B::ntp_enable)));
  t.push_back(R(adv, "sap_enable", U, K::settled, fld(&B::sap_enable)));
  t.push_back(R(adv, "sar_present", U, K::any, fld(&B::sar_present)));
  t.push_back(R(adv, "sar_width", U, K::in_range, fld(&B::sar_width)));
  t.push_back(R(adv, "sar_height", U, K::in_range, fld(&B::sar_height)));
  t.push_back(R(adv, "auto_super_frame_reencode", U, K::any, fld(&B::auto_super_frame_reencode)));
  t.push_back(R(adv, "slice_split_number", U, K::in_range, fld(&B::slice_split_number)));
  // Pages cut files a minute apart at the least; box.ini may ask for less.
  t.push_back(R(adv, "file_split_time", U, K::range, fld(&B::file_split_time)).args(60, 4294967295));
  t.push_back(R(adv, "file_record_type", U, K::settled, fld(&B::file_record_type)));
  t.push_back(R(adv, "cycle_record", U, K::settled, fld(&B::cycle_record)));
  // remount_changed is set only when the value differs from the one held before, so sending the
  // same setting again asks for no remount.
  t.push_back(R(adv, "read_only_file_system", U, K::settled, fld(&B::read_only_file_system)).then(follow_remount));
  // The same parameter name as on /set_output, but here it writes the box's own field and there
  // the stream's. Names are looked up together with their route, so the two do not meet.
  t.push_back(R(adv, "min_qp", U, K::in_range, fld(&B::min_qp)));
  t.push_back(R(adv, "max_qp", U, K::above_min, fld(&B::max_qp)));
  t.push_back(R(adv, "udp_private_prefix", T, K::not_empty, fld(&B::udp_private_prefix)));
  t.push_back(R(adv, "udp_private_package_size", U, K::in_range, fld(&B::udp_private_package_size)));
  t.push_back(R(adv, "audio_cache", I, K::in_range, fld(&B::audio_cache)));
  t.push_back(R(adv, "no_sig_type", I, K::any, fld(&B::no_sig_type)));
  t.push_back(R(adv, "remserial_server_mode", I, K::any, fld(&B::remserial_server_mode)));
  t.push_back(R(adv, "remserial_baudrate", U, K::any, fld(&B::remserial_baudrate)));
  t.push_back(R(adv, "remserial_tcp_port", U, K::any, fld(&B::remserial_tcp_port)));
  t.push_back(R(adv, "remserial_remote_server", T, K::host, fld(&B::remserial_remote_server)));
  t.push_back(R(adv, "frp_enable", U, K::settled, fld(&B::frp_enable)));
  t.push_back(R(adv, "frp_server_addr", T, K::host, fld(&B::frp_server_addr)));
  t.push_back(R(adv, "frp_server_port", U, K::any, fld(&B::frp_server_port)));
  t.push_back(R(adv, "frp_remote_port", U, K::any, fld(&B::frp_remote_port)));
  t.push_back(R(adv, "frp_token", T, K::any, fld(&B::frp_token)));
  t.push_back(R(adv, "deblocking_enable", I, K::settled, fld(&B::deblocking_enable)));
  t.push_back(R(adv, "deblocking_alpha", I, K::in_range, fld(&B::deblocking_alpha)));
  t.push_back(R(adv, "deblocking_beta", I, K::in_range, fld(&B::deblocking_beta)));
  t.push_back(R(adv, "schedule_restart_enable", U, K::settled, fld(&B::schedule_restart_enable)));
  t.push_back(R(adv, "schedule_restart_time", U, K::in_range, fld(&B::schedule_restart_time)));
  t.push_back(R(adv, "net_packet_drop_threshold", U, K::in_range, fld(&B::net_packet_drop_threshold)));
  t.push_back(R(adv, "csc_enable", U, K::any, fld(&B::csc_enable)));
  t.push_back(R(adv, "csc_luminance", U, K::in_range, fld(&B::csc_luminance)));
  t.push_back(R(adv, "csc_contrast", U, K::in_range, fld(&B::csc_contrast)));
  t.push_back(R(adv, "csc_hue", U, K::in_range, fld(&B::csc_hue)));
  t.push_back(R(adv, "csc_satuature", U, K::in_range, fld(&B::csc_satuature)));
  t.push_back(R(adv, "vpss_contrast", U, K::in_range, fld(&B::vpss_contrast)));
  t.push_back(R(adv, "vpss_ie_strength", U, K::in_range, fld(&B::vpss_ie_strength)));
  t.push_back(R(adv, "vpss_sf_strength", U, K::in_range, fld(&B::vpss_sf_strength)));
  t.push_back(R(adv, "vpss_tf_strength", U, K::in_range, fld(&B::vpss_tf_strength)));
  t.push_back(R(adv, "vpss_cf_strength", U, K::in_range, fld(&B::vpss_cf_strength)));
  t.push_back(R(adv, "vpss_ctf_strength", U, K::in_range, fld(&B::vpss_ctf_strength)));

  // ---- /set_input: input format and crop of group 0 ----
  constexpr setter_route in = setter_route::input;
  t.push_back(R(in, "input", I, K::special));
  // A page offers a narrower choice than an input can report.
  t.push_back(R(in, "ai_samplerate", I, K::range, fld(&G::ai_samplerate)).args(8000, 48000));
  t.push_back(R(in, "vi_cap_width", I, K::range, fld(&G::vi_cap_width)).args(320, 1920));
  t.push_back(R(in, "vi_cap_height", I, K::range, fld(&G::vi_cap_height)).args(240, 1200));
  t.push_back(R(in, "vi_cap_framerate", I, K::range, fld(&G::vi_cap_framerate)).args(20, 60));
  t.push_back(R(in, "vi_cap_interlaced", I, K::in_range, fld(&G::vi_cap_interlaced)));
  t.push_back(R(in, "rotate", U, K::in_range, fld(&G::vi_rotate)));
  t.push_back(R(in, "flip_mirror", U, K::in_range, fld(&G::vi_flip_mirror)));
  t.push_back(R(in, "crop_enable", U, K::in_range, fld(&G::vi_crop_enable)));
  t.push_back(R(in, "crop_x", U, K::in_range, fld(&G::vi_crop_x)));
  t.push_back(R(in, "crop_y", U, K::in_range, fld(&G::vi_crop_y)));
  t.push_back(R(in, "crop_width", U, K::in_range, fld(&G::vi_crop_width)));
  t.push_back(R(in, "crop_height", U, K::in_range, fld(&G::vi_crop_height)));
  t.push_back(R(in, "monochrome", U, K::in_range, fld(&G::vi_monochrome)));

  // ---- /set_osd: one overlay area ----
  constexpr setter_route osd = setter_route::osd;
  t.push_back(R(osd, "input", I, K::special));
  t.push_back(R(osd, "enc_chn", I, K::special));
  t.push_back(R(osd, "osd_chn", I, K::special));
  t.push_back(R(osd, "enable", I, K::settled, fld(&O::enable)));
  t.push_back(R(osd, "type", I, K::any, fld(&O::type)));
  t.push_back(R(osd, "x", I, K::settled, fld(&O::x)));
  t.push_back(R(osd, "y", I, K::settled, fld(&O::y)));
  t.push_back(R(osd, "alpha", I, K::settled, fld(&O::alpha)));
  t.push_back(R(osd, "font_size", I, K::settled, fld(&O::font_size)));
  t.push_back(R(osd, "color", U, K::settled, fld(&O::color)));
  t.push_back(R(osd, "bcolor", U, K::any, fld(&O::bcolor)));
  t.push_back(R(osd, "txt", T, K::any, fld(&O::txt)).then(follow_log_text));
  // The value is a bare file name. An empty one refuses the request here, where most other text
  // rows would just leave the field alone.
  t.push_back(R(osd, "bmp", T, K::file_name, fld(&O::bmp)));

  // ---- /set_sys: network and system settings ----
  constexpr setter_route sys = setter_route::sys;
  // These five audio settings also stand under /set_output and write the same group fields. Both
  // routes have to list them, because refuse_other_routes_settings refuses a parameter that only
  // another route knows. A change to one row's rule belongs in its twin too.
  t.push_back(R(sys, "rtsp_g711", U, K::settled, fld(&G::rtsp_g711)));
  t.push_back(R(sys, "rtsp_g711_8k", U, K::settled, fld(&G::rtsp_g711_8k)));
  t.push_back(R(sys, "rtsp_g711_mu", U, K::settled, fld(&G::rtsp_g711_mu)));
  t.push_back(R(sys, "audio_left_right", U, K::any, fld(&G::audio_left_right)));
  t.push_back(R(sys, "pte_g711", U, K::settled, fld(&G::pte_g711)));
  t.push_back(R(sys, "dns0", T, K::ipv4, fld(&B::dns0)));
  t.push_back(R(sys, "dns1", T, K::ipv4, fld(&B::dns1)));
  // Any value of exactly one character clears the address, be it "0", "-" or a letter.
  t.push_back(R(sys, "nat_addr", T, K::one_char_clears, fld(&B::nat_addr)));
  t.push_back(R(sys, "http_port", U, K::port, fld(&B::http_port)));
  t.push_back(R(sys, "p_http_port", U, K::port, fld(&B::p_http_port)));
  t.push_back(R(sys, "https_enable", U, K::settled, fld(&B::https_enable)));
  // 0 (no second listener) is what start-up makes of a port another listener
  // repeats; a page switches HTTPS off with https_enable.
  t.push_back(R(sys, "https_port", U, K::port, fld(&B::https_port)).args(1, 65535));
  t.push_back(R(sys, "https_private_pass", T, K::zero_clears, fld(&B::https_private_pass)));
  t.push_back(R(sys, "rtsp_port", U, K::port, fld(&B::rtsp_port)));
  t.push_back(R(sys, "ts_over_rtsp", U, K::settled, fld(&B::ts_over_rtsp)));
  t.push_back(R(sys, "rtp_multicast", U, K::any, fld(&B::rtp_multicast)));
  t.push_back(R(sys, "udp_ttl", U, K::settled, fld(&B::udp_ttl)));
  t.push_back(R(sys, "udp_sock_buf_size", U, K::settled, fld(&B::udp_sock_buf_size)));
  t.push_back(R(sys, "rtsp_udp_sock_buf_size", U, K::settled, fld(&B::rtsp_udp_sock_buf_size)));
  // Any number other than 0 is stored as 1, so 5 and 1 mean the same.
  t.push_back(R(sys, "debug_off_stream", U, K::flag, fld(&B::debug_off_stream)));
  t.push_back(R(sys, "edid_index", U, K::any, fld(&B::edid_index)));
  t.push_back(R(sys, "mtu_size", U, K::any, fld(&B::mtu_size)));
  t.push_back(R(sys, "eth_speed", U, K::settled, fld(&B::eth_speed)));
  t.push_back(R(sys, "net_check", U, K::any, fld(&B::net_check)));
  t.push_back(R(sys, "noaudio_reboot", U, K::any, fld(&B::noaudio_reboot)));
  t.push_back(R(sys, "novideo_reboot", U, K::any, fld(&B::novideo_reboot)));
  t.push_back(R(sys, "kick_all", U, K::any, fld(&B::kick_all)));
  t.push_back(R(sys, "color_gamut", U, K::any, fld(&B::color_gamut)));
  t.push_back(R(sys, "sdr_hdr", U, K::any, fld(&B::sdr_hdr)));
  t.push_back(R(sys, "pc_tv", U, K::any, fld(&B::pc_tv)));
  t.push_back(R(sys, "html_username", T, K::any, fld(&B::html_username)));
  t.push_back(R(sys, "html_password", T, K::special, fld(&B::html_password)));
  t.push_back(R(sys, "language", T, K::one_of, fld(&B::language)).list("english|chinese"));
  // The name must be shorter than 128 bytes, so 127 pass and 128 do not. max_len differs: there
  // the limit itself still passes.
  t.push_back(R(sys, "hostname", T, K::hostname, fld(&B::hostname)).args(128));
  t.push_back(R(sys, "ip", T, K::ipv4, fld(&B::ip)));
  t.push_back(R(sys, "netmask", T, K::ipv4, fld(&B::netmask)));
  t.push_back(R(sys, "gateway", T, K::ipv4, fld(&B::gateway)));
  t.push_back(R(sys, "mac", T, K::mac, fld(&B::mac)));
  t.push_back(R(sys, "dhcp_enable", U, K::settled, fld(&B::dhcp_enable)));
  t.push_back(R(sys, "ipv6_mode", U, K::any, fld(&B::ipv6_mode)));
  t.push_back(R(sys, "ipv6", T, K::ipv6, fld(&B::ipv6)));
  t.push_back(R(sys, "ipv6_prefix_len", U, K::in_range, fld(&B::ipv6_prefix_len)));
  t.push_back(R(sys, "ipv6_gateway", T, K::ipv6, fld(&B::ipv6_gateway)));
  t.push_back(R(sys, "additional_ip", T, K::ipv4, fld(&B::additional_ip)));
  t.push_back(R(sys, "additional_mask", T, K::ipv4, fld(&B::additional_mask)));
  t.push_back(R(sys, "additional_enable", U, K::settled, fld(&B::additional_enable)));
  // Without the device, g4_dev_exist being 0, the g4 rows are passed over before their values are
  // read, so even a malformed value does not refuse the request.
  t.push_back(R(sys, "g4_enable", U, K::settled, fld(&B::g4_enable)).then(needs_g4));
  t.push_back(R(sys, "g4_apn", T, K::zero_clears, fld(&B::g4_apn)).then(needs_g4));
  t.push_back(R(sys, "g4_username", T, K::zero_clears, fld(&B::g4_username)).then(needs_g4));
  t.push_back(R(sys, "g4_password", T, K::special, fld(&B::g4_password)).then(needs_g4));
  t.push_back(R(sys, "g4_auth_type", U, K::any, fld(&B::g4_auth_type)).then(needs_g4));
  // Shared by the rows below: they are passed over when the box has no Wi-Fi device, and a real
  // change sets wifi_changed, for profile fields only when it is made in profile 0.
  constexpr unsigned wifi = needs_wifi | follow_wifi_mark;
  t.push_back(R(sys, "wifi_enable", U, K::settled, fld(&B::wifi_enable)).then(wifi));
  t.push_back(R(sys, "wifi_ap_mode", U, K::settled, fld(&B::wifi_ap_mode)).then(wifi));
  t.push_back(R(sys, "wifi_hostap_hw_mode", T, K::any, fld(&B::wifi_hostap_hw_mode)).then(wifi));
  t.push_back(R(sys, "wifi_hostap_essid", T, K::any, fld(&B::wifi_hostap_essid)).then(wifi));
  // Eight is also the shortest passphrase WPA allows. An empty value is shorter than that too, but
  // leaves the stored passphrase alone and does not refuse the request.
  t.push_back(R(sys, "wifi_hostap_psk", T, K::min_len, fld(&B::wifi_hostap_psk)).args(8).then(wifi));
  t.push_back(R(sys, "wifi_hostap_channel", U, K::in_range, fld(&B::wifi_hostap_channel)).then(wifi));
  // The profile fields below are written to wifi_profiles[profile], so the run's profile has to be
  // settled before those rows are taken. This row lacks the change mark since it names no stored
  // value of its own.
  t.push_back(R(sys, "wifi_index", I, K::special).then(needs_wifi));
  t.push_back(R(sys, "wifi_ip", T, K::ipv4, fld(&W::ip)).then(wifi));
  t.push_back(R(sys, "wifi_netmask", T, K::ipv4, fld(&W::netmask)).then(wifi));
  t.push_back(R(sys, "wifi_gateway", T, K::ipv4, fld(&W::gateway)).then(wifi));
  t.push_back(R(sys, "wifi_dhcp_enable", U, K::settled, fld(&W::dhcp_enable)).then(wifi));
  t.push_back(R(sys, "wifi_bssid", T, K::mac, fld(&W::bssid)).then(wifi));
  t.push_back(R(sys, "wifi_essid", T, K::special, fld(&W::essid)).other(fld(&W::psk)).then(wifi));
  return t;
}

bool in_list(const char* list, const std::string& value, bool as_prefix) {
  std::string all = list ? list : "";
  for (const std::string& item : split_at(all, '|')) {
    if (as_prefix ? value.compare(0, item.size(), item) == 0 : value == item) return true;
  }
  return false;
}

}  // namespace

// Built on the first call, which C++ makes safe between threads, and constant afterwards. Pointers
// to its rows therefore stay valid until the program ends, which the two functions below rely on.
const std::vector<setter_rule>& setter_rules() {
  static const std::vector<setter_rule> table = build_rules();
  return table;
}

// The rows of one route in table order, as pointers into the shared table. The caller owns the
// vector but not the rows.
std::vector<const setter_rule*> setter_rules_of(setter_route route) {
  std::vector<const setter_rule*> rows;
  for (const setter_rule& r : setter_rules())
    if (r.route == route) rows.push_back(&r);
  return rows;
}

// Returns the first row with this route and name, or null when the route does not know the
// parameter. Were a name listed twice under one route, the second row would not be found here.
const setter_rule* find_setter_rule(setter_route route, const std::string& param) {
  for (const setter_rule& r : setter_rules())
    if (r.route == route && param == r.param) return &r;
  return nullptr;
}

// Gives a key of the key table the shape of a setter's field, so number() can read it. above_min
// uses this to fetch the floor that a key names by its name.
setter_field field_of(const config_key& key) {
  setter_field f;
  f.scope = key.scope;
  f.type = key.type;
  f.offset = key.offset;
  f.set = true;
  return f;
}

// Finds the key that describes a field's place, through an index built once. Scope and offset
// together are the identity, since the same offset occurs in several structs. Null means that no
// key describes the field: take_number then skips the key's range, except for ports, which it
// refuses, and take_text checks with value_check::none.
const config_key* key_of(const setter_field& field) {
  static const std::map<std::pair<key_scope, size_t>, const config_key*> index = [] {
    std::map<std::pair<key_scope, size_t>, const config_key*> m;
    // emplace keeps the first key if two share a place. The index stores addresses of the table's
    // entries, so those must not move once it is built.
    for (const config_key& k : config_keys()) m.emplace(std::make_pair(k.scope, k.offset), &k);
    return m;
  }();
  auto it = index.find({field.scope, field.offset});
  return it == index.end() ? nullptr : it->second;
}

// The address patterns of the web pages, matched against the whole value. A
// value longer than any address is refused before the matcher sees it.
bool setter_ipv4(const std::string& text) {
  static const std::regex pattern(
      "(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)");
  return text.size() <= 15 && std::regex_match(text, pattern);
}

bool setter_mac(const std::string& text) {
  // Six pairs of hex digits with a slash, white space, colon or dash between them, and the
  // separators may differ within one value. Twelve digits and five separators make the limit of
  // 17. take_text turns the separators into colons.
  static const std::regex pattern("^([0-9a-fA-F]{2})(([/\\s:-][0-9a-fA-F]{2}){5})$");
  return text.size() <= 17 && std::regex_match(text, pattern);
}

bool setter_ipv6(const std::string& text) {
  // Matched against the whole value, the look-behind before and the
  // look-ahead after the address always hold, so they are left out.
  static const std::regex compressed(
      "(?:(?:[A-F0-9]{1,4}:){7}[A-F0-9]{1,4}|(?=(?:[A-F0-9]{0,4}:){0,7}[A-F0-9]{0,4}$)(([A-F0-9]{1,4}:){1,7}|:)((:[A-"
      "F0-9]{1,4}){1,7}|:)|(?:[A-F0-9]{1,4}:){7}:|:(:[A-F0-9]{1,4}){7})",
      std::regex::ECMAScript | std::regex::icase);
  static const std::regex full("(?:[A-F0-9]{1,4}:){7}[A-F0-9]{1,4}", std::regex::ECMAScript | std::regex::icase);
  if (text.size() > 45) return false;
  return std::regex_match(text, compressed) || std::regex_match(text, full);
}

// ---- the engine ----

setter_run::setter_run(const http_params& p) : params(p) {
  // The run works on its own copies, taken together under one lock so that box and group belong to
  // the same moment. Rows then change the copies without the lock, and nothing reaches the running
  // configuration until commit.
  config_lock lock(config_mutex());
  box = box_cfg();
  group = group_cfg();
}

// Finds a field's bytes in the box and group it is given, not in the run's own copies, so commit
// can use it for the live and the saved ones too. The indices s, a and p are used as they come:
// the caller must have checked stream, area and profile against the arrays.
void* setter_run::address(const setter_field& field, box_config& b, group_config& g, int s, int a, int p) const {
  char* base = nullptr;
  switch (field.scope) {
    case key_scope::box: base = reinterpret_cast<char*>(&b); break;
    case key_scope::profile: base = reinterpret_cast<char*>(&b.wifi_profiles[p]); break;
    case key_scope::group: base = reinterpret_cast<char*>(&g); break;
    case key_scope::stream: base = reinterpret_cast<char*>(&g.streams[s]); break;
    case key_scope::osd: base = reinterpret_cast<char*>(&g.streams[s].osd[a]); break;
    // fld makes no field of this scope, so no row of the table leads here. Callers use the result
    // without testing it for null.
    case key_scope::tty: return nullptr;
  }
  return base + field.offset;
}

// Remembers which places the run has written, once each, for commit to copy. The indices are
// stored with the field because stream, area or profile may have changed by then. The value is not
// stored: commit reads it from the copies, so the last write to a place counts.
void setter_run::note(const setter_field& field) {
  for (const written_field& w : written_)
    if (w.field.scope == field.scope && w.field.offset == field.offset && w.stream == stream && w.area == area &&
        w.profile == profile)
      return;
  written_.push_back(written_field{field, stream, area, profile});
}

// Reads a number from the run's copies, so it sees what earlier rows of the same request wrote.
// The result is 64 bits wide so that int32 and uint32 values compare correctly: 4294967295 stays
// above 0 and does not turn into -1. Only for fields of a number type.
int64_t setter_run::number(const setter_field& field) {
  void* at = address(field, box, group, stream, area, profile);
  return field.type == key_type::i32 ? int64_t(*static_cast<int32_t*>(at)) : int64_t(*static_cast<uint32_t*>(at));
}

// Gives direct access to a text in the run's copies. A value assigned through it is not noted and
// so would not be committed; write_text is the way to change one.
std::string& setter_run::text(const setter_field& field) {
  return *static_cast<std::string*>(address(field, box, group, stream, area, profile));
}

// The casts cut the value down to 32 bits, so the range has to be checked before the call, as
// take_number does.
void setter_run::write_number(const setter_field& field, int64_t value) {
  void* at = address(field, box, group, stream, area, profile);
  if (field.type == key_type::i32)
    *static_cast<int32_t*>(at) = int32_t(value);
  else
    *static_cast<uint32_t*>(at) = uint32_t(value);
  note(field);
}

void setter_run::write_text(const setter_field& field, const std::string& value) {
  text(field) = value;
  note(field);
}

// Logs the parameter's name but not its value, which may be a secret. It returns false so that a
// rule can end with it. The flag does not stop later rows, and commit does not look at it, so the
// caller has to test refused before it commits.
bool setter_run::refuse(const setter_rule& row) {
  log_info("setter: %s refused", row.param);
  refused = true;
  return false;
}

// Catches a setting sent to the wrong address, which would otherwise be ignored without a word.
// "hostname" sent to /set_osd is refused, since only /set_sys has it. A name that no route knows
// is let pass, and so is one whose rows elsewhere name no field.
void setter_run::refuse_other_routes_settings(setter_route route) {
  for (const auto& [name, value] : params) {
    if (find_setter_rule(route, name)) continue;
    for (const setter_rule& r : setter_rules()) {
      if (r.route == route || !r.field.set || name != r.param) continue;
      log_info("setter: %s is no setting of this route, refused", r.param);
      refused = true;
      return;
    }
  }
}

// Applies one row to the run's copies and returns true when a value was written. False covers an
// absent parameter, one passed over and one refused alike; the refused member tells the last from
// the others.
bool setter_run::take(const setter_rule& row) {
  if ((row.follow & needs_g4) && !box.g4_dev_exist) return false;
  if ((row.follow & needs_wifi) && !box.wifi_dev_exist) return false;
  if ((row.follow & follow_first_two_streams) && stream > 1) return false;
  // An empty text still goes to take_text, where some rules take it as "clear". An empty number,
  // by contrast, counts as absent.
  if (row.form == param_form::text) {
    std::string value;
    if (!query_param(params, row.param, value)) return false;
    return take_text(row, std::move(value));
  }
  int64_t n = 0;
  if (!number_param(row.param, row.form, n)) return false;
  return take_number(row, n);
}

// Tells a missing number from a malformed one, which a plain bool could not. out is written only
// when the result is number, so the caller's default survives the other two.
number_read read_number_param(const http_params& params, std::string_view name, param_form form, int64_t& out) {
  std::string value;
  if (!query_param(params, name, value) || value.empty()) return number_read::absent;
  int64_t n = 0;
  bool is_signed = form == param_form::i32;
  // The limits follow the form: "-1" is a number for i32 but refused for u32, and "3000000000" the
  // other way round. Refusing here keeps the value from wrapping when it is stored in 32 bits.
  int64_t low = is_signed ? INT32_MIN : 0;
  int64_t high = is_signed ? INT32_MAX : int64_t(UINT32_MAX);
  if (!parse_whole_number(value, n) || n < low || n > high) {
    // The name is a string_view, which need not end in a zero byte, so its length is passed along
    // with it.
    log_info("%.*s refused: not a number of its form", int(name.size()), name.data());
    return number_read::refused;
  }
  out = n;
  return number_read::number;
}

// Folds the three results into a bool for the rows and records a refusal in the run, so a
// malformed number refuses the request while a missing one only skips the row.
bool setter_run::number_param(const char* name, param_form form, int64_t& out) {
  switch (read_number_param(params, name, form, out)) {
    case number_read::absent: return false;
    case number_read::number: return true;
    case number_read::refused: break;
  }
  refused = true;
  return false;
}

// Works in two steps: the row's own rule, which may refuse, drop or change the number, and then
// the key's range for whatever is left. A value changed by the first step is therefore still
// checked. Only after both are the copies written and the follow-ups noted.
bool setter_run::take_number(const setter_rule& row, int64_t v) {
  auto out_of_range = [&] { return refuse(row); };
  const config_key* key = key_of(row.field);
  switch (row.kind) {
    case K::range:
      if (v < row.a || v > row.b) return out_of_range();
      break;
    // A missing key refuses, because the conflict check needs the key's name. The check is given
    // the run's copies, so a port changed earlier in the same request already counts. With args(1,
    // 65535) a 0 is refused even where the key's own range allows it.
    case K::port:
      // The key's range, and the row's narrower one where it has one.
      if (!key || !config_number_fits(*key, v) || (row.b != 0 && (v < row.a || v > row.b))) return out_of_range();
      // A port another listener holds is dropped (and logged by the check).
      if (port_conflicts_check(box, group, key->name, uint32_t(v), 0) != 0) return false;
      break;
    case K::flag: v = v != 0; break;
    // Replaces and does not refuse: with args(44100, 48000), 44100 stays as it is and 32000
    // becomes 48000.
    case K::keep_else: v = v == row.a ? row.a : row.b; break;
    case K::settled:
      if (key) v = config_number_settled(*key, v);
      break;
    case K::above_min: {
      // Not above the floor the key table names (of this request or stored): the old value stays.
      if (key && !config_number_fits(*key, v)) return out_of_range();
      // The floor is read at the run's current stream, so a stream's maximum is compared with the
      // minimum of that same stream. A key that names no floor skips the comparison.
      const config_key* floor = key && key->above_key ? find_config_key(key->above_key) : nullptr;
      // Equal is not enough: with a floor of 20, a 20 is dropped and 21 is taken. The request is
      // not refused, and its other settings still go through.
      if (floor && v <= number(field_of(*floor))) return false;
      break;
    }
    case K::one_of:
      // The number is compared as decimal text, so the row's list has to hold plain digits without
      // leading zeros.
      if (!in_list(row.texts, std::to_string(v), false)) return out_of_range();
      break;
    default: break;
  }
  // The range and form the key's users can work with (ports, PIDs, rates),
  // and room for the ports a peer takes after this one.
  if (key && !config_number_fits(*key, v)) return out_of_range();
  if (key && key->ports_after && v > config_port_top(*key, box)) return out_of_range();
  // Has to be read before the write below, after which old and new would be the same.
  bool changed = number(row.field) != v;
  write_number(row.field, v);
  if ((row.follow & follow_wifi_mark) && changed && (row.field.scope != key_scope::profile || profile == 0))
    wifi_changed = true;
  if ((row.follow & follow_remount) && changed) remount_changed = true;
  if (row.follow & follow_srt_listener) write_text(row.other, "srt://0.0.0.0:" + std::to_string(v));
  // Added even when the value is the same as before, unlike the two marks above, so these
  // follow-ups run whenever the setting was sent.
  follow |= row.follow;
  return true;
}

// v is taken by value because the rules rewrite it. The order matters: the single-line test first,
// then the row's rule, then stored secrets put back, then the key's form on the finished text, and
// only then the write.
bool setter_run::take_text(const setter_rule& row, std::string v) {
  // One such byte would add a line to box.ini, or to a daemon's file.
  if (!is_single_line(v)) {
    refused = true;
    return false;
  }
  const config_key* key = key_of(row.field);
  // The getters show secrets empty: an empty secret is "unchanged".
  if (key && (key->flags & key_secret) && v.empty()) return false;
  // A value of the wrong form refuses the request; an empty one leaves the field alone.
  auto wrong_form = [&] { return v.empty() ? false : refuse(row); };
  // Declared outside the switch because the port that the srt_url case parses is used again after
  // the write, for follow_srt_port.
  srt_url_options srt;
  switch (row.kind) {
    case K::path:
      if (!normalize_path(v)) return false;
      break;
    case K::prefix:
      if (!in_list(row.texts, v, true)) return wrong_form();
      break;
    case K::one_of:
      if (!in_list(row.texts, v, false)) return wrong_form();
      break;
    case K::ipv4:
      if (!setter_ipv4(v)) return wrong_form();
      break;
    case K::ipv6:
      if (!setter_ipv6(v)) return wrong_form();
      break;
    // After the match, separators stand at positions 2, 5, 8, 11 and 14, which is what the loop
    // steps through: "00-1A-2b-3C-4d-5E" is stored as "00:1A:2b:3C:4d:5E".
    case K::mac:
      if (!setter_mac(v)) return wrong_form();
      // Stored the way the box shows a MAC: pairs joined by colons, case kept.
      for (size_t at = 2; at < v.size(); at += 3) v[at] = ':';
      break;
    case K::max_len:
      if (int64_t(v.size()) > row.a) return wrong_form();
      break;
    case K::min_len:
      if (int64_t(v.size()) < row.a) return wrong_form();
      break;
    case K::hostname:
      if (int64_t(v.size()) >= row.a) return wrong_form();
      // Done after the length check, so the limit applies to the name as sent. The cleaned name
      // still has to pass its key's form below.
      v = sanitize_hostname(v);
      break;
    // "0" is the way to clear such a value where the field is a secret, since an empty secret
    // means "unchanged" and has already returned above. For other fields an empty value clears as
    // well.
    case K::zero_clears:
      if (v == "0") v.clear();
      break;
    case K::one_char_clears:
      if (v.size() == 1) v.clear();
      break;
    case K::not_empty:
      if (v.empty()) return false;
      break;
    case K::host:
      if (!is_valid_host(v)) return wrong_form();
      break;
    case K::zero_clears_or_host:
      if (v == "0")
        v.clear();
      else if (!is_valid_host(v))
        return wrong_form();
      break;
    case K::srt_url:
      // Parsed before stored secrets are put back, so at this point the address may still hold the
      // marker in place of a secret.
      if (parse_srt_url(v, srt) != 0) return wrong_form();
      break;
    case K::file_name:
      // The logo is read from its own directory.
      if (v.empty() || v == "." || v == ".." || v.find('/') != std::string::npos) {
        // Set directly and not through wrong_form, which would let an empty name pass as
        // "unchanged".
        refused = true;
        return false;
      }
      break;
    default: break;
  }
  // The stored text is read from the copy as the source of the secrets, so this has to come before
  // write_text replaces it. No result means a marker without a matching stored secret. Refusing
  // then keeps the marker itself from being saved as if it were the secret.
  if (row.follow & url_secrets) {
    std::optional<std::string> restored = restore_url_secrets(v, text(row.field));
    if (!restored) {
      log_info("setter: %s holds %s where no stored secret is: the secret must be given again for the new place",
               row.param, std::string(url_secret_marker).c_str());
      return refuse(row);
    }
    v = std::move(*restored);
  }
  // Every text is bounded, and one that reaches a command line, a daemon's
  // file, an AT command, a URL, a stream or a file name has its key's form.
  // An empty text that a row's rule made to clear the value is taken as is.
  bool clears = v.empty() && (row.kind == K::zero_clears || row.kind == K::zero_clears_or_host ||
                              row.kind == K::one_char_clears);
  // Checks the text in its final form, with secrets restored and host names cleaned. A field
  // without a key is checked with value_check::none. An empty text that fails leaves the field as
  // it was.
  if (!clears && !config_text_passes(key ? key->check : value_check::none, v)) return wrong_form();
  // Compared before the write, as in take_number. A text that equals the stored one sets no Wi-Fi
  // mark.
  bool changed = text(row.field) != v;
  write_text(row.field, v);
  if ((row.follow & follow_wifi_mark) && changed && (row.field.scope != key_scope::profile || profile == 0))
    wifi_changed = true;
  // The text comes from the client, so it goes through client_text_for_log before it reaches the
  // log.
  if (row.follow & follow_log_text) log_info("txt:%s", client_text_for_log(v).c_str());
  if (row.follow & follow_srt_port) {
    // The port the address names, or -1 when it names none.
    if (row.kind != K::srt_url) parse_srt_url(v, srt);
    write_number(row.other, srt.port);
  }
  follow |= row.follow;
  return true;
}

namespace {
// One commit at a time from its first write to its saved files, so a failed
// save undoes this commit's values with no other commit's in between. Taken
// before the configuration's lock and held across the disk writes, which the
// configuration's lock never is.
std::mutex& commit_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

// Carries the run's written fields over to the running configuration and saves it. Returns true
// once the files are saved; on failure it puts the old values back and returns false. With
// validate set, config_validate runs after the copy, under the same lock.
bool setter_run::commit(bool validate) {
  std::lock_guard<std::mutex> in_turn(commit_mutex());
  box_config& live_box = box_cfg();
  group_config& live_group = group_cfg();
  // The live values the commit replaces, kept for a failed save.
  box_config old_box;
  group_config old_group;
  // Copies just the fields in written_, not the whole structs. The run's copies may be older than
  // the live values by now, and copying everything would undo what another request changed
  // meanwhile. Source and target are arguments so that the same loop serves the change and its
  // undoing.
  auto copy_fields = [&](box_config& from_box, group_config& from_group, box_config& to_box, group_config& to_group) {
    for (const written_field& w : written_) {
      // Uses the indices noted at the time of the write, not the run's current stream, area and
      // profile.
      void* from = address(w.field, from_box, from_group, w.stream, w.area, w.profile);
      void* to = address(w.field, to_box, to_group, w.stream, w.area, w.profile);
      switch (w.field.type) {
        case key_type::u32:
          config_store_number(*static_cast<uint32_t*>(to), *static_cast<uint32_t*>(from));
          break;
        case key_type::i32:
          config_store_number(*static_cast<int32_t*>(to), *static_cast<int32_t*>(from));
          break;
        case key_type::text: *static_cast<std::string*>(to) = *static_cast<std::string*>(from); break;
        // Nothing to copy: fld accepts no field of this type, so no row writes one.
        case key_type::bytes: break;
      }
    }
  };
  auto apply = [&](box_config& from_box, group_config& from_group) {
    // The first call comes with this lock already held by the block below, the second one without
    // it. The lock therefore has to be one that the same thread can take twice; with a plain mutex
    // the first call would hang.
    config_lock lock(config_mutex());
    copy_fields(from_box, from_group, live_box, live_group);
    if (validate) config_validate();
  };
  {
    // Held across both the saving of the old values and the change, so no other writer that takes
    // this lock can slip in between and have its value lost in an undo.
    config_lock lock(config_mutex());
    old_box = live_box;
    old_group = live_group;
    apply(box, group);
  }
  // The files are written from a copy taken in config_save, with the lock let
  // go: frames and other readers never wait for the disk.
  if (config_save()) return true;
  // Not saved: the running configuration goes back to what it was, and the
  // copies that were written follow it.
  log_error("%s", "settings not saved, the change is undone");
  // The same loop with the old values as its source. Fields this run did not write are not copied
  // back, so changes others made to them meanwhile stay.
  apply(old_box, old_group);
  // Brings the files back in line with the restored values as far as they can be written. The
  // result is not used, because the commit has failed either way.
  config_save();
  return false;
}
