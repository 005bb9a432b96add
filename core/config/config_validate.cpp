// Range rules and derived run-time fields of the configuration record.
#include "core/config/config_validate.h"

#include "core/config/box_config.h"
#include "core/config/config_keys.h"
#include "core/config/config_lock.h"
#include "core/config/group_config.h"
#include "core/config/web_paths.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/text_util.h"
#include "core/validate.h"
#include "platform/command_runner.h"
#include "platform/paths.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <type_traits>
#include <vector>

namespace {

// The venc_codec numbers that value_check::video_codec accepts. MJPEG is the one that stream_rules
// treats apart: it takes the JPEG outputs, loses the TS, FLV, RTMP, SRT and HLS ones and gets no
// preview stream.
constexpr uint32_t codec_h264 = 96;
constexpr uint32_t codec_h265 = 265;
constexpr uint32_t codec_mjpeg = 1002;
// venc_prefer_framerate: the input rate, or the input rate halved when above 30.
constexpr uint32_t rate_of_input = 6000000;
constexpr uint32_t rate_of_input_halved = 3000000;

// Guards no_signal_query alone. config_validate reaches it with config_mutex already held, so a
// thread holding query_mutex must not wait for config_mutex.
std::mutex query_mutex;
std::function<bool()> no_signal_query;

// The query runs with query_mutex held, and that mutex is not recursive: a query must not call
// set_config_no_signal_query. With no query set, the input counts as having a signal.
bool no_signal() {
  std::lock_guard<std::mutex> lock(query_mutex);
  return no_signal_query ? no_signal_query() : false;
}

// Writes only real changes, so a settled record is left untouched.
template <class T, class V>
void set(T& field, const V& value) {
  if (field == value) return;
  // Numbers go through the atomic store because other threads read them without the lock. Text is
  // assigned plainly, so the caller must hold config_lock.
  if constexpr (std::is_arithmetic_v<T>)
    config_store_number(field, T(value));
  else
    field = value;
}

// Rounds up to a multiple of to, which must not be 0: 1366 to 16 gives 1381 / 16 * 16 = 1376, and
// 1080 to 8 stays 1080. The 64-bit sum keeps a value near 2^32 from wrapping before the division.
uint32_t align_up(uint32_t v, uint32_t to) { return uint32_t((uint64_t(v) + to - 1) / to * to); }

// ---- values that reach commands, daemon files and AT commands ----

bool daemon_text_ok(const std::string& v) {
  // The bound counts bytes, not characters. Bytes from 0x80 up pass, so UTF-8 text is accepted,
  // and so is an empty value.
  if (v.size() > 63) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
  return true;
}

// An empty name passes. The loop variable is unsigned char because std::isalnum is undefined for a
// negative char.
bool apn_ok(const std::string& v) {
  if (v.size() > 63) return false;
  for (unsigned char c : v)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// Refuses the space too, unlike no_control, which lets spaces and bytes from 0x80 up through. Both
// accept an empty value, so a key that must be filled needs another check.
bool printable_ascii(const std::string& v, size_t bound) {
  if (v.size() > bound) return false;
  for (unsigned char c : v)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

bool no_control(const std::string& v, size_t bound) {
  if (v.size() > bound) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A lone "/" is too short to pass. The added slashes let one search find a ".." segment at the end
// as well: "/a/.." becomes "//a/../" and is refused, while "/a..b" passes.
bool url_path_ok(const std::string& v) {
  if (v.size() < 2 || v.size() > 128 || v[0] != '/') return false;
  for (unsigned char c : v)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~' && c != '/') return false;
  return ("/" + v + "/").find("/../") == std::string::npos;
}

// The allowed set has no slash, so the value stays a single name inside its directory. Dots are
// allowed, which is why "." and ".." need their own test.
bool file_name_ok(const std::string& v) {
  if (v.empty() || v.size() > 64 || v == "." || v == "..") return false;
  for (unsigned char c : v)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// True for an empty string as well; trtc_room_fits then reads it as room 0.
bool all_digits(const std::string& v) {
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// A check meant for numbers ends in the default branch here, where text is tested for length
// alone. config_number_passes mirrors this by accepting any number under a text check.
bool config_text_passes(value_check check, const std::string& v) {
  switch (check) {
    case value_check::none: return v.size() <= config_text_bound;
    case value_check::ipv4: return is_ipv4(v);
    case value_check::ipv4_or_empty: return v.empty() || is_ipv4(v);
    case value_check::netmask: return is_netmask(v);
    case value_check::ipv6: return is_ipv6_text(v);
    case value_check::host: return is_valid_host(v);
    case value_check::mac: return is_mac_text(v);
    case value_check::mac_or_empty: return v.empty() || is_mac_text(v);
    case value_check::daemon_text: return daemon_text_ok(v);
    case value_check::hw_mode: return v == "a" || v == "g";
    case value_check::apn: return apn_ok(v);
    case value_check::stream_path: return url_path_ok(v) && !is_reserved_web_path(v);
    case value_check::url_path: return url_path_ok(v);
    case value_check::url: return printable_ascii(v, config_text_bound);
    case value_check::name: return no_control(v, 100);
    case value_check::token: return printable_ascii(v, 128);
    case value_check::file_name: return file_name_ok(v);
    case value_check::room_id: return printable_ascii(v, 64);
    default: return v.size() <= config_text_bound;
  }
}

bool config_number_passes(value_check check, int64_t v) {
  switch (check) {
    case value_check::port: return v >= 1 && v <= 65535;
    case value_check::port_or_off: return v >= 0 && v <= 65535;
    // A TS PID has 13 bits and 8191 marks null packets, so 8190 is the highest PID a stream can
    // use.
    case value_check::pid: return v >= 16 && v <= 8190;
    case value_check::first_pid: return v >= 32 && v <= 8186;
    case value_check::video_codec: return v == codec_h264 || v == codec_h265 || v == codec_mjpeg;
    default: return true;
  }
}

namespace {

// The page's choice a value stands for.
int64_t chosen(const config_key& key, int64_t v) {
  // link_speed rounds up to the next offered speed and stops at the top one: 50 gives 100, 500 and
  // 5000 both give 1000. keep_else turns whatever is not choice_a into choice_b, while replace
  // changes choice_a alone.
  switch (key.choice) {
    case key_choice::link_speed: return v <= 10 ? 10 : v <= 100 ? 100 : 1000;
    case key_choice::keep_else: return v == key.choice_a ? key.choice_a : key.choice_b;
    case key_choice::replace: return v == key.choice_a ? key.choice_b : v;
    case key_choice::none: break;
  }
  return v;
}

}  // namespace

bool config_number_in_range(const config_key& key, int64_t v) {
  // A value that the page's choice would change counts as out of range even when it lies between
  // low and high. With key_zero_kept, 0 is accepted although it may lie below low.
  if (chosen(key, v) != v) return false;
  return !key.ranged || (v >= key.low && v <= key.high) || (v == 0 && (key.flags & key_zero_kept));
}

// Range and check are separate rules of a key, and a number has to meet both.
// config_number_settled repairs the range part only; check_command_values deals with the other.
bool config_number_fits(const config_key& key, int64_t v) {
  return config_number_in_range(key, v) && config_number_passes(key.check, v);
}

// The choice goes first and its result is returned without a range test, so the choices of a key
// have to lie inside its range.
int64_t config_number_settled(const config_key& key, int64_t v) {
  if (config_number_in_range(key, v)) return v;
  if (chosen(key, v) != v) return chosen(key, v);
  // Reached only by a ranged key with the value outside, so not below low means above high. The
  // replacements are the key's own below and above, which need not equal low and high.
  return v < key.low ? key.below : key.above;
}

// The highest port a key may hold so that the ports_after ports following it still exist: with
// ports_after 1 it is 65534. The condition is read from the box passed in, not from box_cfg().
int64_t config_port_top(const config_key& key, const box_config& box) {
  constexpr int64_t last_port = 65535;
  if (key.ports_after_if) {
    const config_key* when = find_config_key(key.ports_after_if);
    // The scope and type are tested before the cast, because the offset is only meaningful inside
    // box_config and for a 32-bit field. If the condition key is missing or of another kind, the
    // run of ports stays reserved.
    if (when && when->scope == key_scope::box && when->type == key_type::u32 &&
        *reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(&box) + when->offset) != 1)
      return last_port;
  }
  return last_port - key.ports_after;
}

// Mode 0 gives the pair 0/0, mode 1 gives 1/0 and mode 2 gives 1/1. A higher mode returns false
// and leaves both outputs untouched.
bool interlace_pair_of_mode(uint32_t mode, uint32_t& only_bottom, uint32_t& field_to_frame) {
  if (mode > 2) return false;
  only_bottom = mode == 0 ? 0 : 1;
  field_to_frame = mode == 2 ? 1 : 0;
  return true;
}

bool trtc_room_fits(const std::string& room_id, int64_t room_id_type) {
  if (room_id_type != 0 || !all_digits(room_id)) return true;  // a room by name
  // The numeric room is 32 bits: a longer number would wrap into another room.
  size_t first = room_id.find_first_not_of('0');
  // Leading zeros are dropped first, so "0004294967295" passes and "4294967296" does not.
  // Comparing as text matches the numeric order only because both sides have ten digits.
  std::string digits = first == std::string::npos ? "0" : room_id.substr(first);
  return digits.size() < 10 || (digits.size() == 10 && digits <= "4294967295");
}

// Returns the name of the first key that does not fit, or nullptr when the set agrees. The caller
// does not own the returned text.
const char* stream_value_problem(const stream_config& s) {
  // The PIDs of the key table: each PMT, video, audio (and so PCR) PID apart.
  std::vector<std::pair<const char*, uint32_t>> pids;
  for (const config_key& key : config_keys()) {
    // venc_ts_start_pid is not compared, so it may equal the video or audio PID; stream_rules only
    // moves it off the PMT PID.
    if (key.scope != key_scope::stream || key.name == "venc_ts_start_pid") continue;
    if (key.check != value_check::pid && key.check != value_check::first_pid) continue;
    uint32_t v = *reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(&s) + key.offset);
    if (!config_number_passes(key.check, v)) return key.name.c_str();
    // Of two keys with the same PID, the one later in the key table is reported.
    for (const auto& seen : pids)
      if (seen.second == v) return key.name.c_str();
    pids.emplace_back(key.name.c_str(), v);
  }
  if (!trtc_room_fits(s.trtc_publish_room_id, s.trtc_publish_room_id_type)) return "trtc_publish_room_id";
  return nullptr;
}

namespace {

// Puts the default in place of each value that fails its key's check, one instance at a time; byte
// lists are skipped. It runs before the other rules of config_validate, so box_rules already works
// with checked text.
void check_command_values() {
  for (const config_key& key : config_keys()) {
    if (key.type == key_type::bytes) continue;
    for_each_instance(key, [&](int i, int j) {
      void* field = key_field(key, i, j);
      if (key.type == key_type::text) {
        auto& v = *static_cast<std::string*>(field);
        // This return leaves the lambda, so only the current instance is done and the loop goes
        // on.
        if (config_text_passes(key.check, v)) return;
        log_error("config: %s is not valid, default used", expand_key(key, i, j).c_str());
        v = config_default_text(key, i, j);
      } else if (key.check != value_check::none) {
        // Widened by the field's own type, so a negative i32 stays negative and a large u32 stays
        // positive in the check and in the log.
        int64_t v = key.type == key_type::i32 ? int64_t(*static_cast<int32_t*>(field))
                                              : int64_t(*static_cast<uint32_t*>(field));
        if (config_number_passes(key.check, v)) return;
        bool port = key.check == value_check::port || key.check == value_check::port_or_off;
        log_error("config: %s=%lld is not %s, default used", expand_key(key, i, j).c_str(), (long long)v,
                  port ? "a port" : "valid");
        if (key.type == key_type::i32)
          config_store_number(*static_cast<int32_t*>(field), int32_t(default_number(key, i, j)));
        else
          config_store_number(*static_cast<uint32_t*>(field), uint32_t(default_number(key, i, j)));
      }
    });
  }
}

// Values that must agree with one another, checked once the stream rules have
// moved PIDs off the PMT PID: the whole set falls back.
void check_stream_values() {
  // Replacing only the reported PID could make its default collide with another PID that was set
  // by hand. The stream's PIDs therefore go back to their defaults together, and the room id with
  // its type goes with them.
  for (int s = 0; s < config_stream_count; ++s) {
    stream_config& st = group_cfg().streams[s];
    const char* problem = stream_value_problem(st);
    if (!problem) continue;
    log_error("config: g0_s%d_%s does not fit the stream's other values, defaults used", s, problem);
    for (const config_key& key : config_keys()) {
      bool pid = key.check == value_check::pid || key.check == value_check::first_pid;
      bool room = key.name == "trtc_publish_room_id" || key.name == "trtc_publish_room_id_type";
      if (key.scope == key_scope::stream && (pid || room)) apply_default(key, s, 0);
    }
  }
}

// Every number of the record into its key's range (the key table says what a
// value outside becomes). The rules below that depend on other values see
// numbers inside their ranges.
void settle_ranges() {
  for (const config_key& key : config_keys()) {
    // A key with neither a range nor a choice has nothing to settle.
    if (!key.ranged && key.choice == key_choice::none) continue;
    for_each_instance(key, [&](int i, int j) {
      void* field = key_field(key, i, j);
      if (key.type == key_type::i32) {
        auto& v = *static_cast<int32_t*>(field);
        set(v, int32_t(config_number_settled(key, v)));
      } else if (key.type == key_type::u32) {
        auto& v = *static_cast<uint32_t*>(field);
        set(v, uint32_t(config_number_settled(key, v)));
      }
    });
  }
}

// Every ceiling above its floor (the key table names both and the step), and
// every port that starts a run of ports low enough for the whole run. A setter
// refuses both, but box.ini may hold them, and a setter's new floor or new
// rtp_multicast may leave a stored value behind.
void settle_pairs() {
  // Handles the two relations between keys that a single range cannot express. The floor is read
  // at the same instance as the ceiling, so a stream is compared with its own floor.
  for (const config_key& key : config_keys()) {
    if (key.type != key_type::u32 || (!key.above_key && !key.ports_after)) continue;
    const config_key* floor = key.above_key ? find_config_key(key.above_key) : nullptr;
    for_each_instance(key, [&](int i, int j) {
      auto& v = *static_cast<uint32_t*>(key_field(key, i, j));
      if (floor) {
        uint32_t floor_value = *static_cast<uint32_t*>(key_field(*floor, i, j));
        if (v <= floor_value) {
          // With a floor of 4000 and a step of 500, a ceiling of 3000 becomes 4500, or key.high if
          // that is lower. The sum is 64-bit so that a large floor cannot wrap to a small ceiling.
          auto lifted = uint32_t(std::min<int64_t>(int64_t(floor_value) + key.above_step, key.high));
          log_error("config: %s=%u is not above %s=%u, %u used", expand_key(key, i, j).c_str(), v,
                    expand_key(*floor, i, j).c_str(), floor_value, lifted);
          config_store_number(v, lifted);
        }
      }
      // Tested after the lift above, so a raised value is held to the port limit as well.
      if (key.ports_after && v > config_port_top(key, box_cfg())) {
        auto top = uint32_t(config_port_top(key, box_cfg()));
        log_error("config: %s=%u leaves no room for the %d port(s) a peer takes after it, %u used",
                  expand_key(key, i, j).c_str(), v, key.ports_after, top);
        config_store_number(v, top);
      }
    });
  }
}

// The setting of a stream's key, kept inside the key's range.
uint32_t settled_stream_number(const char* pattern, int64_t v) {
  // The result of find_config_key is used without a null test, so the pattern must be spelled
  // exactly as in the key table.
  return uint32_t(config_number_settled(*find_config_key(pattern), v));
}

// ---- box and group rules ----

void box_rules() {
  box_config& b = box_cfg();
  // Mode "a" is the 5 GHz band, whose channels start at 36 here; the other mode ends at channel
  // 14. A channel left over from the other mode would not exist in the new one: channel 40 outside
  // mode "a" becomes 12.
  if (b.wifi_hostap_hw_mode == "a") {
    if (b.wifi_hostap_channel < 36) b.wifi_hostap_channel = 36;
  } else if (b.wifi_hostap_channel > 14) {
    b.wifi_hostap_channel = 12;
  }
  // For these second ports 0 means no listener; settle_repeated_ports passes over it in the same
  // way.
  if (b.https_port == 80 || b.https_port == 554) b.https_port = 0;
  if (b.https_enable == 1) {
    // Each file is copied only when it is absent, so a certificate already in /box is kept and
    // later validations run no command once both files exist.
    if (!file_exists(platform::box_path("/box/public.crt"))) platform::run_command("cp /tmp/public.crt /box/");
    if (!file_exists(platform::box_path("/box/private.key"))) platform::run_command("cp /tmp/private.key /box/");
  }
  if (b.rtsp_port == 80) b.rtsp_port = 0;
  // On a shared number the HTTP port wins: http_port and rtsp_port both at 8080 leave rtsp_port at
  // 0.
  if (b.rtsp_port == b.http_port) set(b.rtsp_port, 0u);
  // The record keeps the page's mode 2 as the pair; box.ini written by hand
  // may name the mode.
  if (b.interlaced_only_bottom == 2) {
    // The mode is passed by value, so using the same field as an output is fine.
    interlace_pair_of_mode(2, b.interlaced_only_bottom, b.field_to_frame);
    log_error("%s", "config: interlaced_only_bottom=2 is stored as interlaced_only_bottom=1, field_to_frame=1");
  }
  // field_to_frame has no meaning without interlaced_only_bottom, as in the pair for mode 2.
  if (b.field_to_frame) set(b.interlaced_only_bottom, 1u);
  if (b.auto_super_frame_reencode) set(b.auto_super_frame_reencode, 1u);
  if (b.csc_enable == 0)
    for (uint32_t* v : {&b.csc_luminance, &b.csc_contrast, &b.csc_hue, &b.csc_satuature}) set(*v, 50u);
}

// Stores only when the value lies outside, so a settled field is not written. lo must not exceed
// hi.
void clamp(uint32_t& v, uint32_t lo, uint32_t hi) {
  if (v < lo) config_store_number(v, lo);
  if (v > hi) config_store_number(v, hi);
}

// width and height: the input size before it was settled into its range.
void group_rules(uint32_t width, uint32_t height) {
  // Runs before stream_rules, which takes the input size, input rate and audio bitrate settled
  // here.
  group_config& g = group_cfg();
  if (g.rtsp_g711 == 0) set(g.rtsp_g711_8k, 0u);
  // Comes before the same-as-input rule, so a forced 48000 also reaches aenc_samplerate.
  if (g.aenc_input == 1) set(g.ai_samplerate, 48000u);
  if (g.aenc_samplerate_same_as_input && g.ai_samplerate)
    set(g.aenc_samplerate, g.ai_samplerate);
  else if (g.aenc_samplerate == 0)
    g.aenc_samplerate = 48000;
  // Codecs 0, 1 and 2 move to the nearest bound, so 64000 with codec 1 becomes 48000. Codecs 4, 6
  // and 7 fall back to 128000 instead: 700000 with codec 7 becomes 128000, not 640000.
  switch (g.aenc_codec) {
    case 0: clamp(g.aenc_bitrate, 48000, 320000); break;
    case 1: clamp(g.aenc_bitrate, 24000, 48000); break;
    case 2: clamp(g.aenc_bitrate, 12000, 32000); break;
    case 4:
    case 6:
      if (g.aenc_bitrate < 32000 || g.aenc_bitrate > 320000) g.aenc_bitrate = 128000;
      break;
    case 7:
      if (g.aenc_bitrate < 40000 || g.aenc_bitrate > 640000) g.aenc_bitrate = 128000;
      set(g.rtsp_g711, 1u);
      break;
    // Placed after the same-as-input rule so that 48000 wins over the input's rate.
    case 10: set(g.aenc_samplerate, 48000u); break;
    default: break;
  }
  // An offset at or past the edge would leave nothing of the picture, so the crop starts at 0 on
  // that axis.
  if (g.vi_cap_x >= width) set(g.vi_cap_x, 0u);
  if (g.vi_cap_y >= height) set(g.vi_cap_y, 0u);
  if (g.vi_cap_height > 1080 && no_signal()) g.vi_cap_height = 1080;
  if (g.vi_cap_interlaced) set(g.vi_cap_interlaced, 1u);
  // Must stay behind the first rule of this function, which clears rtsp_g711_8k when rtsp_g711 is
  // off; in the other order GB28181 would lose the flag.
  if (g.gb28181_enable == 1) set(g.rtsp_g711_8k, 1u);
}

// ---- stream rules ----

// Values carried from stream to stream. The load and pixel sums are 64-bit:
// sizes come from box.ini unchecked and their products pass 2^32.
struct budget_state {
  uint64_t load = 0;    // L: pixels per second of the streams that got budget
  uint64_t pixels = 0;  // P: width x height of the non-MJPEG streams that got budget
  // Stays 1 until stream 4 works out the real value, so the log lines of streams 0 to 3 show 1.
  uint32_t preview_rate = 1;  // R
  // Set when streams 1, 2 and 3 respectively must stay off because an earlier stream used up the
  // budget.
  bool f1 = false, f2 = false, f3 = false;
  // Index of the largest of streams 0 to 2; stream 3 sets it and stream 4 reads it.
  int largest = 0;  // M
};

// The stream's working size, rate and flags; written back once per stream.
struct stream_work {
  uint32_t width, height, rate, enable, idle;
};

// Charges one stream to the encoder budget or switches it off. 1920x1080 at 60 needs 124416000
// pixels per second. A stream that does not fit raises fail_a and fail_b, which block the streams
// after it, even a smaller one that would still fit.
void fit_budget(stream_work& w, const stream_config& st, budget_state& b, bool blocked, bool& fail_a,
                bool& fail_b) {
  w.width = align_up(w.width, 16);
  w.height = align_up(w.height, 8);
  // A rate above 120 falls to 60, not to 120.
  if (w.rate > 120) w.rate = 60;
  if (blocked) {
    w.enable = 0;
    return;
  }
  w.enable = 1;
  // A stream without outputs stays enabled but takes no share of the budget or of the preview
  // pixels.
  if (w.idle) return;
  uint64_t area = uint64_t(w.width) * w.height;
  uint64_t need = area * w.rate;
  if (b.load + need <= encoder_budget) {
    b.load += need;
    if (st.venc_codec != codec_mjpeg) b.pixels += area;
  } else {
    w.enable = 0;
    fail_a = true;
    fail_b = true;
  }
}

// Must be called with s rising from 0 and the same b: stream 3 reads the settled sizes of streams
// 0 to 2, stream 4 uses what stream 3 found, and a stream from 5 on copies stream s - 5. Results
// are gathered in w and stored near the end.
void stream_rules(int s, budget_state& b) {
  box_config& box = box_cfg();
  group_config& g = group_cfg();
  stream_config& st = g.streams[s];

  stream_work w{st.venc_prefer_width, st.venc_prefer_height, st.venc_prefer_framerate, st.venc_enable, 1};
  // The two special rates are resolved before the caps below, which would otherwise turn them into
  // 60. Halved input gives 30 for 60 and 25 for 50, but an input of 25 stays 25.
  if (st.venc_prefer_framerate == rate_of_input)
    w.rate = g.vi_cap_framerate;
  else if (st.venc_prefer_framerate == rate_of_input_halved)
    w.rate = g.vi_cap_framerate <= 30 ? g.vi_cap_framerate : g.vi_cap_framerate / 2;

  if (st.venc_profile == 0) st.venc_profile = 2;
  // Done before the output test below, so a JPEG flag left on a stream with another codec does not
  // make it count as in use.
  if (st.venc_codec != codec_mjpeg) {
    set(st.http_jpg_enable, 0u);
    set(st.http_mjpg_enable, 0u);
  }

  if (st.http_flv_enable || st.http_hls_enable || st.http_private_enable || st.http_ts_enable ||
      st.multicast_enable || st.rtmp_enable || st.rtmp_publish_enable || st.rtsp_enable || st.unicast_enable ||
      st.http_jpg_enable || st.http_mjpg_enable || st.hls_publish_enable || st.http_hls_fmp4_enable ||
      st.http_fmp4_enable)
    w.idle = 0;
  if (st.multicast_enable || st.srt_enable || st.srt_publish_enable) set(st.http_ts_enable, 1u);
  // flv_needed belongs to the whole box and is only raised here, so a stream without FLV cannot
  // undo what another one needs.
  if (st.http_flv_enable || st.rtmp_enable || st.rtmp_publish_enable) set(box.flv_needed, 1u);

  // A preferred size of 0 means the input's, separately for width and height.
  if (st.venc_prefer_width == 0) w.width = g.vi_cap_width;
  if (st.venc_prefer_height == 0) w.height = g.vi_cap_height;
  if (s <= 1) {
    if (st.venc_width_height_same_as_input) {
      w.width = g.vi_cap_width;
      w.height = g.vi_cap_height;
    }
  } else {
    set(st.venc_width_height_same_as_input, 0u);
  }

  // Takes the fail flags of fit_budget where no later stream is left to block.
  bool unused = false;
  switch (s) {
    // The main stream is kept on even when it alone exceeds the budget; streams 1 to 3 are then
    // blocked. The minimum is applied before the alignment, so a height of 100 becomes 180 and
    // then 184.
    case 0: {
      if (w.width < 448) w.width = 448;
      if (w.height < 180) w.height = 180;
      w.width = align_up(w.width, 16);
      w.height = align_up(w.height, 8);
      if (w.rate > 120) w.rate = 60;
      w.enable = 1;
      uint64_t area = uint64_t(w.width) * w.height;
      b.load += area * w.rate;
      if (st.venc_codec != codec_mjpeg) b.pixels += area;
      if (b.load > encoder_budget) b.f1 = b.f2 = b.f3 = true;
      break;
    }
    case 1: fit_budget(w, st, b, b.f1, b.f2, b.f3); break;
    case 2: fit_budget(w, st, b, b.f2, b.f3, unused); break;
    case 3: {
      b.largest = 0;
      uint64_t best = 0;
      for (int k = 0; k < 3; ++k) {
        uint64_t area = uint64_t(g.streams[k].venc_width) * g.streams[k].venc_height;
        // The strict comparison keeps the lower index when two streams are equally large.
        if (k == 0 || area > best) {
          best = area;
          b.largest = k;
        }
      }
      const stream_config& m = g.streams[b.largest];
      // If either side is too large, both are taken from the larger stream, so the picture keeps
      // that stream's proportions.
      if (w.width > m.venc_width || w.height > m.venc_height) {
        w.width = m.venc_width;
        w.height = m.venc_height;
      }
      fit_budget(w, st, b, b.f3, unused, unused);
      break;
    }
    case 4: {
      w.enable = 1;
      w.idle = 0;
      set(st.venc_codec, codec_mjpeg);
      w.height = 360;
      // Keeps the input's proportions at 360 lines: 1920x1080 gives 640, and 1280x1024 gives 450,
      // aligned to 452 below. An input height of 0 gives width 0 instead of a division by zero.
      uint32_t width = g.vi_cap_height ? uint32_t(uint64_t(g.vi_cap_width) * 360 / g.vi_cap_height) : 0;
      const stream_config& m = g.streams[b.largest];
      // The preview is not made larger than the largest of streams 0 to 2.
      if (m.venc_width < width || m.venc_height < 360) {
        w.height = m.venc_height;
        width = m.venc_width;
      }
      w.width = align_up(width, 4);
      w.rate = 25;
      set(st.http_mjpg_uri, "/vi_preview.mjpg");
      set(st.http_mjpg_enable, 1u);
      set(st.http_jpg_uri, "/vi_preview.jpg");
      set(st.http_jpg_enable, 1u);
      set(st.rtsp_enable, 0u);
      b.load += uint64_t(w.width) * w.height * 25;
      set(box.dsp_load, uint32_t(std::min<uint64_t>(b.load, std::numeric_limits<uint32_t>::max())));
      // An encoder already over its ceiling leaves the previews 1 frame per
      // second, not the full rate a wrapped subtraction would give.
      uint64_t room = preview_ceiling > b.load ? preview_ceiling - b.load : 0;
      // The previews of the non-MJPEG streams share the remaining room: 31104000 left over 2073600
      // pixels gives 15 frames per second, at most 25. With no such stream the rate is 0, which
      // also avoids dividing by zero.
      uint64_t rate = b.pixels ? std::max<uint64_t>(room / b.pixels, 1) : 0;
      b.preview_rate = uint32_t(std::min<uint64_t>(rate, 25));
      break;
    }
    default: {
      // Streams from 5 on are JPEG previews of stream s - 5, whose size and flags were settled
      // earlier in the same pass.
      int k = s - 5;
      const stream_config& src = g.streams[k];
      w.enable = src.venc_enable;
      w.idle = src.idle;
      w.width = src.venc_width;
      w.height = src.venc_height;
      set(st.venc_codec, codec_mjpeg);
      w.rate = b.preview_rate;
      set(st.http_mjpg_uri, "/" + std::to_string(k) + "_preview.mjpg");
      set(st.http_jpg_uri, "/" + std::to_string(k) + "_preview.jpg");
      set(st.http_mjpg_enable, 1u);
      set(st.http_jpg_enable, 1u);
      set(st.rtsp_enable, 0u);
      // An MJPEG source already delivers JPEG pictures and an idle one has no viewers to serve, so
      // neither gets a preview.
      if (src.venc_codec == codec_mjpeg || w.idle) {
        w.enable = 0;
        set(st.http_jpg_enable, 0u);
        set(st.http_mjpg_enable, 0u);
      } else if (w.enable) {
        b.load += uint64_t(w.width) * w.height * b.preview_rate;
      }
      break;
    }
  }
  log_info("dsp_limit:%d@%d@%d, preview:%dfps", int(b.load / 2073600), 90, 104, int(b.preview_rate));

  // Applied after the switch so that it covers the previews too: 25 wanted from an input of 24
  // gives 24.
  if (w.rate > g.vi_cap_framerate) w.rate = g.vi_cap_framerate;
  log_info("venc_fps:%d vi_fps:%d", int(w.rate), int(g.vi_cap_framerate));
  set(st.venc_width, w.width);
  set(st.venc_height, w.height);
  set(st.venc_framerate, w.rate);
  set(st.venc_enable, w.enable);
  set(st.idle, w.idle);

  if (st.venc_codec == codec_h265) set(st.venc_profile, 0u);

  // Copied first so that the three tests compare with one value. The different steps keep moved
  // PIDs apart: with a PMT PID of 480 they become 481, 490 and 500. A clash with some other PID is
  // left to check_stream_values.
  const uint32_t pmt = st.venc_ts_pmt_start_pid;
  if (st.venc_ts_start_pid == pmt) st.venc_ts_start_pid = pmt + 1;
  if (st.ts_audio_pid == pmt) st.ts_audio_pid = pmt + 10;
  if (st.ts_video_pid == pmt) st.ts_video_pid = pmt + 20;

  if (st.venc_rc_mode) set(st.venc_rc_mode, 1u);
  if (st.venc_ts_muxrate && st.venc_ts_rc_mode) {
    // Also keeps the divisor below from being small or zero. A mux rate of 8000 with mode 13 and
    // 128000 audio gives 80000000 / 13 - 128000 = 6025846, so 6025 goes on to be settled into the
    // bitrate's range.
    if (st.venc_ts_rc_mode < 11 || st.venc_ts_rc_mode > 30) st.venc_ts_rc_mode = 13;
    set(st.venc_rc_mode, 0u);
    set(st.venc_cbr_stable, 1u);
    // venc_ts_rc_mode is the mux-to-payload ratio in tenths; a mux rate that
    // cannot carry the audio leaves 1 kbit/s instead of a wrapped rate.
    int64_t payload = int64_t(st.venc_ts_muxrate) * 10000 / st.venc_ts_rc_mode - int64_t(g.aenc_bitrate);
    set(st.venc_bitrate, settled_stream_number("g%d_s%d_venc_bitrate", payload / 1000));
  }

  if (st.venc_codec == codec_mjpeg) {
    for (uint32_t* out : {&st.http_ts_enable, &st.http_hls_enable, &st.http_flv_enable, &st.rtmp_enable,
                          &st.rtmp_publish_enable, &st.srt_enable, &st.srt_publish_enable, &st.hls_publish_enable})
      set(*out, 0u);
    // Multicast stays possible for MJPEG only with rtp_multicast at 1.
    if (box.rtp_multicast != 1) set(st.multicast_enable, 0u);
  } else {
    if (st.venc_codec == codec_h265 || st.rtmp_publish_enable) set(st.rtmp_enable, 0u);
    // Publishing HLS switches on the stream's own HLS output. The segment settings belong to the
    // box, so they change for the other streams too.
    if (st.hls_publish_enable == 1) {
      set(st.http_hls_enable, 1u);
      set(box.hls_splitter_time, 4u);
      set(box.hls_buffer_number, 3u);
    }
  }

  if (st.http_hls_fmp4_enable) {
    // The replaced length matches the searched text: 4 for ".mp4" here and 5 for ".m3u8" below.
    // "/0.mp4" becomes "/0.m3u8", and the next validation finds nothing left to change.
    size_t p = st.http_hls_fmp4_uri.find(".mp4");
    if (p != std::string::npos) st.http_hls_fmp4_uri.replace(p, 4, ".m3u8");
  }
  if (st.http_fmp4_enable) {
    size_t p = st.http_fmp4_uri.find(".m3u8");
    if (p != std::string::npos) st.http_fmp4_uri.replace(p, 5, ".mp4");
  }
  // Only an empty URI is filled in, so one that was set by hand is kept.
  if (st.srt_listener_uri.empty()) st.srt_listener_uri = "srt://0.0.0.0:" + std::to_string(st.srt_port);

}

}  // namespace

// Waits for a query that is still running before replacing it. An empty function removes the
// query.
void set_config_no_signal_query(std::function<bool()> query) {
  std::lock_guard<std::mutex> lock(query_mutex);
  no_signal_query = std::move(query);
}

// The order matters: texts and numbers are checked singly, then brought into range, then compared
// in pairs, and only then do the box, group and stream rules combine them. The PID comparison
// comes last because stream_rules may move PIDs.
void config_validate() {
  config_lock lock(config_mutex());
  box_config& b = box_cfg();
  std::string host = sanitize_hostname(b.hostname);
  set(b.hostname, host);
  check_command_values();
  // The input's crop is tested against the size as it was given.
  const uint32_t width = group_cfg().vi_cap_width, height = group_cfg().vi_cap_height;
  settle_ranges();
  settle_pairs();
  box_rules();
  group_rules(width, height);
  // A fresh budget for each validation; carrying it over would count the streams twice.
  budget_state budget;
  for (int s = 0; s < config_stream_count; ++s) stream_rules(s, budget);
  check_stream_values();
}

// Settles ports by precedence: the fixed ones first, then p_http_port, then the second ports in
// the order http, rtsp, https. config_validate does not call it.
void settle_repeated_ports() {
  config_lock lock(config_mutex());
  box_config& b = box_cfg();
  // Ports taken before the web and RTSP ones of box.ini: the fixed services,
  // the command line and GB28181, as port_conflicts_check lists them.
  std::vector<uint32_t> taken = {23,   445,           139,           1935,
                                 9588, b.p_rtsp_port, b.p_https_port, uint32_t(group_cfg().gb28181_local_port)};
  auto is_taken = [&](uint32_t port) { return std::find(taken.begin(), taken.end(), port) != taken.end(); };

  uint32_t* second[] = {&b.http_port, &b.rtsp_port, &b.https_port};
  const char* second_name[] = {"http_port", "rtsp_port", "https_port"};
  bool repeats = is_taken(b.p_http_port);
  // p_http_port is also compared with the second ports and gives way to its default on a match, so
  // the second port can keep its number.
  for (uint32_t* port : second) repeats = repeats || *port == b.p_http_port;
  if (repeats) {
    auto fallback = uint32_t(default_number(*find_config_key("p_http_port"), 0, 0));
    log_error("config: p_http_port=%u repeats another port, %u used", b.p_http_port, fallback);
    b.p_http_port = fallback;
  }
  // Added before the loop below, so a second port equal to the fallback is switched off.
  taken.push_back(b.p_http_port);

  for (size_t n = 0; n < 3; ++n) {
    uint32_t& port = *second[n];
    if (port == 0) continue;
    // The earlier port wins: http_port and https_port both at 8080 leave https_port at 0.
    if (is_taken(port)) {
      log_error("config: %s=%u repeats another port, no second listener", second_name[n], port);
      port = 0;
    } else {
      taken.push_back(port);
    }
  }
}

int port_conflicts_check(const std::string& name, uint32_t port, int group) {
  return port_conflicts_check(box_cfg(), group_cfg(), name, port, group);
}

// Builds the port list as it would be with the new value in place and returns -1 if two entries
// are equal, 0 otherwise. Nothing is stored.
int port_conflicts_check(const box_config& b, const group_config& g, const std::string& name, uint32_t port,
                         int group) {
  struct entry {
    const char* key;
    uint32_t value;
  };
  const entry configured[] = {
      {"", 23},
      {"", 445},
      {"", 139},
      {"", 1935},
      {"", 9588},
      {"p_http_port", b.p_http_port},
      {"p_rtsp_port", b.p_rtsp_port},
      {"http_port", b.http_port},
      {"rtsp_port", b.rtsp_port},
      {"p_https_port", b.p_https_port},
      {"https_port", b.https_port},
      {"gb28181_local_port", uint32_t(g.gb28181_local_port)},
  };
  std::vector<uint32_t> ports;
  for (const entry& e : configured) {
    uint32_t v = e.value;
    // The new port replaces the key's present value, so a key does not clash with its own old
    // number. The fixed ports have an empty key and are not replaced. The list holds one GB28181
    // port, so group matters for that key alone.
    if (*e.key && name == e.key && (name != "gb28181_local_port" || group == 0)) v = port;
    // A port of 0 is off; leaving it out lets several ports be off together.
    if (v) ports.push_back(v);
  }
  // Compares each pair, so a repeat already present between two other keys also makes the check
  // fail, although the log names the key being set.
  for (size_t i = 0; i < ports.size(); ++i)
    for (size_t j = i + 1; j < ports.size(); ++j)
      if (ports[i] == ports[j]) {
        log_error("port_conflicts_check failed, %s=%u", name.c_str(), port);
        return -1;
      }
  return 0;
}
