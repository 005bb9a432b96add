// The configuration setters: /set_output, /set_adv, /set_input, /set_osd and /set_sys.
//
// Each walks its rows of the setter table on a copy of the record, then
// commits and saves once, then starts its follow-up (a new encoding cycle, the
// overlays, time zone and NTP, the remount, the Wi-Fi restart). The reply is
// "succeed", or "failed" when a value was refused as a whole (a line break or
// NUL in a text, a text of the wrong form or length, a number beyond its type
// or its key's range, values of a stream that do not fit one another),
// when the old password did not match, or when the record could not be saved;
// a refused or unsaved request changes nothing and starts nothing.
#include "capture/capture_control.h"
#include "capture/osd/osd.h"
#include "core/config/config_validate.h"
#include "core/log.h"
#include "core/text_util.h"
#include "core/validate.h"
#include "outputs/record/recorder.h"
#include "servers/device_queries.h"
#include "servers/web/setter_rules.h"
#include "servers/web/web_manager.h"

#include <openssl/crypto.h>

namespace {

// The "input" parameter selects the input group; only group 0 exists, so
// every value means group 0 and it is not read.

void text_reply(http_reply& reply, bool ok) {
  reply.body = ok ? "succeed" : "failed";
  reply.type = "text/html";
}

// A selector out of bounds selects the nearest index.
int index_param(setter_run& run, const char* name, int low, int high) {
  int64_t value = low;
  run.number_param(name, param_form::i32, value);
  return int(value < low ? low : value > high ? high : value);
}

// Accepted audio bit rates per codec, both ends included.
bool audio_bitrate_fits(int codec, int bitrate) {
  struct range {
    int codec, low, high;
  };
  static const range ranges[] = {
      {0, 48000, 320000},  // AAC, 1024-sample frames
      {1, 24000, 48000},   // AAC, 2048-sample frames
      {2, 12000, 32000},   // AAC, third mode
      {4, 32000, 320000},  // MP3
      {6, 32000, 320000},  // MP2
      {7, 40000, 640000},  // AC-3
      {10, 8000, 256000},  // Opus
  };
  for (const range& r : ranges)
    if (r.codec == codec) return bitrate >= r.low && bitrate <= r.high;
  return false;
}

bool same_bytes(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool web_manager::set_output(const std::string&, http_params params, http_reply& reply, const std::string&,
                             const std::string&, uint64_t, int, const std::string&) {
  setter_run run(params);
  run.stream = index_param(run, "output", 0, 8);
  int64_t restart = 1;
  run.number_param("restart", param_form::i32, restart);
  run.take_all(
      setter_route::output,
      [&](const setter_rule& row) {
        if (std::string(row.param) != "aenc_codec") return;  // selectors were read first
        // Both or neither: the pair is stored only when the rate fits the codec.
        int64_t codec = 0, bitrate = 0;
        bool has_codec = run.number_param("aenc_codec", param_form::i32, codec);
        bool has_bitrate = run.number_param("aenc_bitrate", param_form::i32, bitrate);
        if (!has_codec || !has_bitrate) return;
        if (!audio_bitrate_fits(int(codec), int(bitrate))) return;
        run.write_number(row.field, codec);
        run.write_number(row.other, bitrate);
      },
      [](const setter_rule&, bool) {});
  // Values that must agree with one another (PIDs apart, a room id its type can hold).
  if (const char* problem = stream_value_problem(run.group.streams[run.stream])) {
    log_info("setter: %s does not fit the stream's other values", problem);
    run.refused = true;
  }
  bool saved = !run.refused && run.commit(true);
  text_reply(reply, saved);
  if (saved && restart != 0) restart_streams();
  return true;
}

bool web_manager::set_adv(const std::string&, http_params params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, const std::string&) {
  setter_run run(params);
  bool ntp_start = false;
  run.take_all(
      setter_route::adv,
      [&](const setter_rule& row) {
        std::string name = row.param;
        if (name == "vga_auto_adjust") {
          // The hook of the device services has nothing to adjust on this board.
          int64_t value = 0;
          run.number_param("vga_auto_adjust", param_form::u32, value);
        } else if (name == "mdns_name") {
          // A page may send the shown name back; a value no host could be
          // named refuses the request like any other of the wrong form.
          std::string value;
          if (query_param(params, "mdns_name", value) && !value.empty() && !is_valid_host(value)) {
            log_info("%s", "setter: mdns_name refused");
            run.refused = true;
          }
        } else if (name == "ntp_enable") {
          int64_t value = 0;
          if (!run.number_param("ntp_enable", param_form::u32, value)) return;
          // The key table says which values ask for the client (as box.ini reads them).
          bool asked = config_number_settled(*key_of(row.field), value) == 1;
          bool on = asked && !run.box.ntp_server.empty();
          run.write_number(row.field, on ? 1 : 0);
          // A request for the client starts it, with the server of this request;
          // an empty server starts none. 0 leaves a running client alone.
          if (asked) ntp_start = true;
        }
      },
      [&](const setter_rule& row, bool) {
        box_config& b = run.box;
        if (row.follow & follow_interlace_pair) {
          // Taken whether or not the pair was in the request.
          const setter_rule* bottom = find_setter_rule(setter_route::adv, "interlaced_only_bottom");
          uint32_t only_bottom = 0, field_to_frame = 0;
          if (interlace_pair_of_mode(b.interlaced_only_bottom, only_bottom, field_to_frame)) {
            run.write_number(bottom->field, only_bottom);
            run.write_number(row.field, field_to_frame);
          }
        }
        if ((row.follow & follow_av_exclusive) && b.audio_only == 1 && b.video_only == 1) {
          run.write_number(find_setter_rule(setter_route::adv, "audio_only")->field, 0);
          run.write_number(row.field, 0);
        }
      });
  bool saved = !run.refused && run.commit(false);
  text_reply(reply, saved);
  if (!saved) return true;
  recorder_settings_changed();
  if (run.follow & follow_time_zone) device_query::apply_time_zone();
  if (ntp_start) device_query::start_ntp();
  if (run.remount_changed) {
    if (run.box.read_only_file_system == 1)
      remount_root_ro();
    else
      remount_root_rw();
  }
  return true;
}

bool web_manager::set_input(const std::string&, http_params params, http_reply& reply, const std::string&,
                            const std::string&, uint64_t, int, const std::string&) {
  setter_run run(params);
  run.take_all(setter_route::input, [](const setter_rule&) {}, [](const setter_rule&, bool) {});
  bool saved = !run.refused && run.commit(true);
  text_reply(reply, saved);
  // A new cycle even when nothing changed.
  if (saved) restart_streams();
  return true;
}

bool web_manager::set_osd(const std::string&, http_params params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, const std::string&) {
  setter_run run(params);
  run.stream = index_param(run, "enc_chn", 0, 8);
  run.area = index_param(run, "osd_chn", 0, 3);
  run.take_all(setter_route::osd, [](const setter_rule&) {}, [](const setter_rule&, bool) {});
  bool saved = !run.refused && run.commit(true);
  text_reply(reply, saved);
  // The overlays are redrawn in the running cycle.
  if (saved) apply_overlay();
  return true;
}

bool web_manager::set_sys(const std::string&, http_params params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, const std::string&) {
  setter_run run(params);
  bool password_refused = false;
  run.take_all(
      setter_route::sys,
      [&](const setter_rule& row) {
        std::string name = row.param;
        std::string value;
        if (name == "html_password") {
          std::string old_password;
          if (!query_param(params, "old_password", old_password) || !query_param(params, "html_password", value))
            return;
          // The getter shows the password empty: an empty one leaves it as it is.
          // Neither password is ever logged.
          if (value.empty()) return;
          if (!is_single_line(value) || !config_text_passes(value_check::none, value)) {
            run.refused = true;
            return;
          }
          if (same_bytes(old_password, run.box.html_password))
            run.write_text(row.field, value);
          else
            password_refused = true;
        } else if (name == "g4_password") {
          if (!run.box.g4_dev_exist) return;
          if (run.box.g4_username.empty()) {
            run.write_text(row.field, "");
            return;
          }
          const setter_rule plain{row.route, row.param, param_form::text, setter_rule_kind::any, 0, 0, 0,
                                  nullptr,   row.field, {},               0};
          run.take(plain);
        } else if (name == "wifi_index") {
          if (!run.box.wifi_dev_exist) return;
          int64_t index = 0;
          run.number_param("wifi_index", param_form::i32, index);
          run.profile = index >= 0 && index <= 2 ? index : 0;
        } else if (name == "wifi_essid") {
          if (!run.box.wifi_dev_exist) return;
          const setter_field& psk = row.other;
          if (query_param(params, "wifi_essid", value)) {
            const setter_rule essid{row.route, "wifi_essid", param_form::text, setter_rule_kind::any, 0, 0, 0,
                                    nullptr,   row.field,    {},               row.follow};
            bool same_network = run.text(row.field) == value;
            run.take(essid);
            const setter_rule key{row.route, "wifi_psk", param_form::text, setter_rule_kind::any, 0, 0, 0,
                                  nullptr,   psk,        {},               row.follow};
            std::string sent;
            if (query_param(params, "wifi_psk", sent)) {
              run.take(key);
            } else if (!same_network && !run.text(psk).empty()) {
              // The getter shows the key empty, and a page sends an empty
              // field as none: the same network keeps its key; another
              // network sent without one is an open network.
              if (run.profile == 0) run.wifi_changed = true;
              run.write_text(psk, "");
            }
          } else if (run.profile != 0) {
            // Profiles 1 and 2 sent without a name are deleted.
            run.write_text(row.field, "");
            run.write_text(psk, "");
          }
        }
      },
      [](const setter_rule&, bool) {});
  bool saved = !run.refused && run.commit(false);
  text_reply(reply, saved && !password_refused);
  if (saved && run.wifi_changed) {
    device_query::stop_wifi_services();
    device_query::start_wifi();
  }
  return true;
}
