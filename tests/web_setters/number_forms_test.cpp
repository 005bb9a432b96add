// Numbers on every route and in box.ini: a text that is not a whole decimal
// number of its form is refused with "failed" and changes nothing, and a
// value at or past its range's ends loads from box.ini to what the setter
// gives for it.
#include "core/config/config_io.h"
#include "servers/web/setter_rules.h"
#include "tests/support/process.h"
#include "tests/web_setters/setters_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string ini_value(const std::string& text, const std::string& key) {
  const std::string lines = "\n" + text;
  size_t at = lines.find("\n" + key + ":");
  if (at == std::string::npos) return "<none>";
  at += key.size() + 2;
  return lines.substr(at, lines.find('\n', at) - at);
}

const char* route_path(setter_route route) {
  switch (route) {
    case setter_route::output: return "/set_output";
    case setter_route::adv: return "/set_adv";
    case setter_route::input: return "/set_input";
    case setter_route::osd: return "/set_osd";
    case setter_route::sys: return "/set_sys";
  }
  return "";
}

class number_forms : public setters_fixture {
 protected:
  // One curl for many targets (one connection); the bodies in order.
  std::vector<std::string> bodies(const std::vector<std::string>& targets) {
    std::vector<std::string> out;
    const size_t batch = 150;
    for (size_t first = 0; first < targets.size(); first += batch) {
      std::vector<std::string> argv{"curl", "-s", "-S", "--max-time", "120", "-u", "admin:pw", "-w", "|end|\n"};
      for (size_t i = first; i < targets.size() && i < first + batch; ++i)
        argv.push_back("http://127.0.0.1:" + std::to_string(port) + targets[i]);
      std::string text;
      run_and_capture(argv, text, 180);
      size_t at = 0;
      for (;;) {
        size_t end = text.find("|end|\n", at);
        if (end == std::string::npos) break;
        out.push_back(text.substr(at, end - at));
        at = end + 6;
      }
    }
    return out;
  }

  // Both devices present, so their parameters are read too.
  void with_devices() {
    with_record([](box_config& b, group_config&) {
      b.wifi_dev_exist = 1;
      b.g4_dev_exist = 1;
    });
  }
};

// Texts that are no number of any form, and texts no unsigned number has.
const char* const not_numbers[] = {
    "30abc",        // trailing text
    "%2B30",        // a sign '+'
    "+30",          // a '+' in a query is a blank
    "%2030",        // a leading blank
    "30%20",        // a trailing blank
    "0x1f",         // hex
    "1e3",          // an exponent
    "4294967296",   // beyond 32 bits
    "99999999999999999999999",
};
const char* const not_unsigned[] = {"-1", "-4294967295"};
const char* const not_signed[] = {"2147483648", "-2147483649"};

TEST_F(number_forms, every_numeric_parameter_of_every_route_refuses_what_is_no_number_of_its_form) {
  std::vector<std::string> targets;
  auto add = [&](const std::string& route, const std::string& param, param_form form,
                 const std::string& selectors) {
    std::vector<const char*> texts(std::begin(not_numbers), std::end(not_numbers));
    if (form == param_form::u32) texts.insert(texts.end(), std::begin(not_unsigned), std::end(not_unsigned));
    if (form == param_form::i32) texts.insert(texts.end(), std::begin(not_signed), std::end(not_signed));
    for (const char* text : texts) targets.push_back(route + "?" + selectors + param + "=" + text);
  };
  for (const setter_rule& row : setter_rules())
    if (row.form != param_form::text) add(route_path(row.route), row.param, row.form, "");
  // Numbers a setter reads for its own steps: the audio pair and the selectors.
  add("/set_output", "aenc_bitrate", param_form::i32, "aenc_codec=4&");
  // The clock, recording, certificate and learning controls.
  for (const char* param : {"sync_time", "file_record", "file_record_pause", "mount_disk", "rm_record_file", "index",
                            "tty_cmd"})
    add("/set_misc", param, param_form::u32, "");
  add("/set_misc", "clear_ssl_certificate", param_form::i32, "");
  // With a valid value of the same request: nothing of it is taken either.
  targets.push_back("/set_misc?sync_time=1900000000abc");
  targets.push_back("/set_misc?file_record=1&sync_time=1900000000abc");
  targets.push_back("/set_output?output=1&venc_gop=12&venc_bitrate=%2B5000");

  reset_record();
  with_devices();
  put_file("/box/public.crt", "certificate");
  const std::string record_before = record_text();
  std::vector<std::string> replies = bodies(targets);
  ASSERT_EQ(replies.size(), targets.size());
  for (size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(replies[i], "failed") << targets[i];
  EXPECT_TRUE(record_text() == record_before) << "the running configuration is unchanged";
  EXPECT_EQ(ini_text(), "") << "nothing saved";
  EXPECT_EQ(calls.apply_time_zone + calls.start_ntp + calls.stop_wifi + calls.start_wifi, 0);
  EXPECT_NE(file("/box/public.crt"), "") << "the certificate is kept";
  EXPECT_TRUE(commands_starting({"date", "hwclock"}).empty()) << "the clock is left alone";
}

// A setting sent to a route that does not take it is not silently dropped:
// the client meant to set it. The same goes for a value the route refuses.
TEST_F(number_forms, a_setting_nothing_stores_answers_failed) {
  const std::string long_host(1100, 'n');
  const std::string targets[] = {
      "/set_sys?ntp_server=pool.ntp.org;reboot",
      "/set_sys?ntp_server=" + long_host,
      "/set_sys?ntp_server=time.example.org",
      "/set_adv?ntp_server=pool.ntp.org;reboot",
      "/set_adv?ntp_server=" + long_host,
      "/set_input?venc_gop=12",
  };
  reset_record();
  const std::string record_before = record_text();
  for (const std::string& target : targets) {
    SCOPED_TRACE(target.substr(0, 60));
    EXPECT_EQ(curl(target).body, "failed");
    EXPECT_TRUE(record_text() == record_before) << "the running configuration is unchanged";
    EXPECT_EQ(ini_text(), "") << "nothing saved";
  }
  // Settings both routes take, and the route's own, still pass.
  EXPECT_EQ(curl("/set_sys?rtsp_g711=1").body, "succeed");
  EXPECT_EQ(curl("/set_adv?ntp_server=time.example.org").body, "succeed");
  EXPECT_EQ(ini("ntp_server"), "time.example.org");
}

// box.ini and the setter give one value for a number at and past its range's
// ends; where the setter takes a narrower range it refuses the rest.
TEST_F(number_forms, box_ini_loads_each_number_to_what_the_setter_gives) {
  const std::string refused = "<refused>";
  struct range_case {
    const char* key;     // box.ini key
    const char* setter;  // the request without its value
    const char* value;
    std::string loaded;  // from box.ini
    std::string set;     // by the setter, or refused
    const char* with = "";  // box.ini lines the box holds besides, both ways
  };
  const range_case cases[] = {
      {"g0_s1_venc_prefer_width", "/set_output?output=1&restart=0&venc_width=", "176", "176", "176"},
      {"g0_s1_venc_prefer_width", "/set_output?output=1&restart=0&venc_width=", "3840", "3840", "3840"},
      {"g0_s1_venc_prefer_width", "/set_output?output=1&restart=0&venc_width=", "3841", "3840", refused},
      {"g0_s1_venc_prefer_width", "/set_output?output=1&restart=0&venc_width=", "65535", "3840", refused},
      {"g0_s1_venc_prefer_width", "/set_output?output=1&restart=0&venc_width=", "100", "176", refused},
      // 0 is the input's size, named in box.ini; a page asks for it with its own switch.
      {"g0_s1_venc_prefer_width", "/set_output?output=1&restart=0&venc_width=", "0", "0", refused},
      {"g0_s1_venc_prefer_height", "/set_output?output=1&restart=0&venc_height=", "2160", "2160", "2160"},
      {"g0_s1_venc_prefer_height", "/set_output?output=1&restart=0&venc_height=", "65535", "2160", refused},
      {"g0_s1_venc_prefer_height", "/set_output?output=1&restart=0&venc_height=", "143", "144", refused},
      {"g0_s2_osd1_x", "/set_osd?enc_chn=2&osd_chn=1&x=", "-5", "0", "0"},
      {"g0_s2_osd1_x", "/set_osd?enc_chn=2&osd_chn=1&x=", "0", "0", "0"},
      {"g0_s2_osd1_y", "/set_osd?enc_chn=2&osd_chn=1&y=", "-1", "0", "0"},
      {"g0_s2_osd1_font_size", "/set_osd?enc_chn=2&osd_chn=1&font_size=", "8", "8", "8"},
      {"g0_s2_osd1_font_size", "/set_osd?enc_chn=2&osd_chn=1&font_size=", "7", "8", "8"},
      {"g0_s2_osd1_font_size", "/set_osd?enc_chn=2&osd_chn=1&font_size=", "72", "72", "72"},
      {"g0_s2_osd1_font_size", "/set_osd?enc_chn=2&osd_chn=1&font_size=", "73", "72", "72"},
      {"g0_s2_osd1_font_size", "/set_osd?enc_chn=2&osd_chn=1&font_size=", "300", "72", "72"},
      {"g0_s2_osd1_alpha", "/set_osd?enc_chn=2&osd_chn=1&alpha=", "-1", "100", "100"},
      {"g0_s2_osd1_alpha", "/set_osd?enc_chn=2&osd_chn=1&alpha=", "128", "128", "128"},
      {"time_zone", "/set_adv?time_zone=", "-12", "-12", "-12"},
      {"time_zone", "/set_adv?time_zone=", "12", "12", "12"},
      // Zones east of 12 are real; the page's list ends at 12.
      {"time_zone", "/set_adv?time_zone=", "13", "13", refused},
      {"time_zone", "/set_adv?time_zone=", "14", "14", refused},
      {"time_zone", "/set_adv?time_zone=", "15", "14", refused},
      {"time_zone", "/set_adv?time_zone=", "-13", "-12", refused},
      {"udp_ttl", "/set_sys?udp_ttl=", "255", "255", "255"},
      {"udp_ttl", "/set_sys?udp_ttl=", "256", "128", "128"},
      // Below the range, not a wrapped number above it; the setter takes no negative unsigned number.
      {"udp_ttl", "/set_sys?udp_ttl=", "-1", "1", refused},
      {"g0_s0_venc_gop", "/set_output?output=0&restart=0&venc_gop=", "300", "300", "300"},
      {"g0_s0_venc_gop", "/set_output?output=0&restart=0&venc_gop=", "301", "300", refused},
      // Switches: 0 is off, any other value on; a page's switch sends 0 or 1.
      {"g0_s1_http_ts_enable", "/set_output?output=1&restart=0&http_ts_enable=", "7", "1", refused},
      {"g0_s1_srt_enable", "/set_output?output=1&restart=0&srt_enable=", "1", "1", "1"},
      {"vmix_compatible", "/set_adv?vmix_compatible=", "7", "1", "1"},
      {"g0_s2_osd1_enable", "/set_osd?enc_chn=2&osd_chn=1&enable=", "-3", "1", "1"},
      // Only 1 turns these on.
      {"sap_enable", "/set_adv?sap_enable=", "2", "0", "0"},
      {"g0_gb28181_enable", "/set_output?output=0&restart=0&gb28181_enable=", "2", "0", refused},
      // Ports: 16 bits both ways; 0 switches a second listener off.
      {"http_port", "/set_sys?http_port=", "65535", "65535", "65535"},
      {"http_port", "/set_sys?http_port=", "0", "0", "0"},
      {"http_port", "/set_sys?http_port=", "65536", "8086", refused},
      {"rtsp_port", "/set_sys?rtsp_port=", "65501", "65501", "65501"},
      {"g0_s1_srt_port", "/set_output?output=1&restart=0&srt_port=", "65535", "65535", "65535"},
      {"g0_s1_unicast_port", "/set_output?output=1&restart=0&unicast_port=", "0", "1000", refused},
      // start-up's own "off" for a repeated port; a page turns HTTPS off by its switch.
      {"https_port", "/set_sys?https_port=", "0", "0", refused},
      {"g0_s1_venc_codec", "/set_output?output=1&restart=0&venc_codec=", "7", "96", refused},
      // Only 1 asks for the NTP client.
      {"ntp_enable", "/set_adv?ntp_enable=", "7", "0", "0"},
      {"ntp_enable", "/set_adv?ntp_enable=", "1", "1", "1"},
      // A port a peer takes more after (RTCP after RTP, then the audio pair)
      // leaves room for them.
      {"g0_s1_rtsp_multicast_port", "/set_output?output=1&restart=0&rtsp_multicast_port=", "65532", "65532", "65532"},
      {"g0_s1_rtsp_multicast_port", "/set_output?output=1&restart=0&rtsp_multicast_port=", "65533", "65532", refused},
      {"g0_s1_rtsp_multicast_port", "/set_output?output=1&restart=0&rtsp_multicast_port=", "65535", "65532", refused},
      {"g0_s1_unicast_port", "/set_output?output=1&restart=0&unicast_port=", "65534", "65534", "65534"},
      {"g0_s1_unicast_port", "/set_output?output=1&restart=0&unicast_port=", "65535", "65534", refused},
      {"g0_s1_multicast_port", "/set_output?output=1&restart=0&multicast_port=", "65535", "65534", refused,
       "rtp_multicast:1\n"},
      // MPEG-TS straight over UDP takes one port.
      {"g0_s1_multicast_port", "/set_output?output=1&restart=0&multicast_port=", "65535", "65535", "65535",
       "rtp_multicast:0\n"},
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    reset_record();
    put_file("/box/box.ini", std::string(c.with) + c.key + ":" + c.value + "\n");
    {
      config_lock guard(config_mutex());
      config_read_file("/box/box.ini");
      config_validate();
    }
    EXPECT_EQ(ini_value(record_text(), c.key), c.loaded) << "loaded from box.ini";

    reset_record();
    if (*c.with) {
      put_file("/box/box.ini", c.with);
      config_lock guard(config_mutex());
      config_read_file("/box/box.ini");
      config_validate();
    }
    const std::string before = ini_value(record_text(), c.key);
    std::string reply = curl(std::string(c.setter) + c.value).body;
    if (c.set == refused) {
      EXPECT_EQ(reply, "failed");
      EXPECT_EQ(ini_value(record_text(), c.key), before);
    } else {
      EXPECT_EQ(reply, "succeed");
      EXPECT_EQ(ini_value(record_text(), c.key), c.set) << "by the setter";
    }
  }
}

// Every number a route writes to a box.ini key, at and past the ends of the
// key's range and of the row's own bounds: box.ini loads it to what the setter
// stores for it, and a value the setter refuses loads to one the setter takes
// as it is, unless the row's own narrower bounds (each with its reason beside
// it in the setter table) leave it out. Both are compared once validated, as
// the box runs with them. A key a page picks from a list (a link speed, a
// record type, a sample rate, a colour) is tried on and beside each choice;
// the interlace mode, one parameter for a pair of keys, has its own table.
class number_ranges : public number_forms {
 protected:
  static std::string selectors(setter_route route) {
    switch (route) {
      case setter_route::output: return "output=1&restart=0&";
      case setter_route::osd: return "enc_chn=1&osd_chn=1&";
      default: return "";
    }
  }
  std::string settled_value(const std::string& key) {
    {
      config_lock guard(config_mutex());
      config_validate();
    }
    return ini_value(record_text(), key);
  }
  std::string load(const std::string& key, int64_t value) {
    reset_record();
    with_devices();
    put_file("/box/box.ini", key + ":" + std::to_string(value) + "\n");
    {
      config_lock guard(config_mutex());
      config_read_file("/box/box.ini");
    }
    return settled_value(key);
  }
  // The stored value, or "refused".
  std::string set(const setter_rule& row, const std::string& key, const std::string& value) {
    reset_record();
    with_devices();
    std::string target = std::string(route_path(row.route)) + "?" + selectors(row.route) + row.param + "=" + value;
    if (curl(target).body != "succeed") return "refused";
    return settled_value(key);
  }
  void compare_route(setter_route route);
  // Whether v is a ceiling not above its floor as the record holds it (stream 1, area 1).
  bool not_above_floor(const config_key& key, int64_t v) {
    if (!key.above_key) return false;
    reset_record();
    const std::string floor = ini_value(record_text(), expand_key(*find_config_key(key.above_key), 1, 1));
    return v <= std::stoll(floor);
  }
};

bool interlace_mode(const setter_rule& row) {
  return (row.follow & follow_interlace_pair) || std::string(row.param) == "interlaced_only_bottom";
}

// The row's own bounds, narrower than its key's.
bool outside_own_bounds(const setter_rule& row, int64_t v) {
  if (row.kind == setter_rule_kind::keep_else) return v != row.a && v != row.b;
  bool bounded = row.kind == setter_rule_kind::range || (row.kind == setter_rule_kind::port && row.b != 0);
  return bounded && (v < row.a || v > row.b);
}

void number_ranges::compare_route(setter_route route) {
  size_t compared = 0;
  for (const setter_rule& row : setter_rules()) {
    if (row.route != route || !row.field.set || row.form == param_form::text) continue;
    if (row.kind == setter_rule_kind::special || interlace_mode(row)) continue;
    const config_key* key = key_of(row.field);
    if (!key || (key->type != key_type::u32 && key->type != key_type::i32)) continue;
    // Stream 1 and overlay area 1 as selected; the Wi-Fi profile a request names none of.
    const std::string name = expand_key(*key, key->scope == key_scope::profile ? 0 : 1, 1);
    std::vector<int64_t> values = {-1, 0, 1, 2};
    if (key->ranged) values.insert(values.end(), {key->low - 1, key->low, key->high, key->high + 1});
    if (key->check == value_check::port || key->check == value_check::port_or_off)
      values.insert(values.end(), {65535, 65536});
    if (row.b != 0) values.insert(values.end(), {row.a - 1, row.a, row.b, row.b + 1});
    switch (key->choice) {
      case key_choice::none: break;
      case key_choice::link_speed: values.insert(values.end(), {9, 10, 11, 99, 100, 101, 999, 1000, 1001}); break;
      default:
        for (int64_t c : {key->choice_a, key->choice_b}) values.insert(values.end(), {c - 1, c, c + 1});
        break;
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (int64_t v : values) {
      if (v < INT32_MIN || v > int64_t(UINT32_MAX)) continue;
      SCOPED_TRACE(std::string(route_path(row.route)) + " " + row.param + "=" + std::to_string(v) + ", " + name);
      const std::string loaded = load(name, v);
      const std::string stored = set(row, name, std::to_string(v));
      ++compared;
      if (outside_own_bounds(row, v) && row.kind == setter_rule_kind::keep_else) {
        // box.ini keeps what its key takes; the page's pick narrows it.
      } else if (not_above_floor(*key, v)) {
        // box.ini's ceiling is lifted above its floor, a page's is dropped:
        // their own test below.
      } else if (stored != "refused") {
        EXPECT_EQ(loaded, stored) << "box.ini loads what the setter stores";
      } else if (!outside_own_bounds(row, std::stoll(loaded))) {
        EXPECT_EQ(set(row, name, loaded), loaded) << "the setter takes what box.ini loads";
      }
    }
  }
  EXPECT_GT(compared, 0u);
}

TEST_F(number_ranges, of_the_output_setter) { compare_route(setter_route::output); }
TEST_F(number_ranges, of_the_advanced_setter) { compare_route(setter_route::adv); }
TEST_F(number_ranges, of_the_input_setter) { compare_route(setter_route::input); }
TEST_F(number_ranges, of_the_overlay_setter) { compare_route(setter_route::osd); }
TEST_F(number_ranges, of_the_system_setter) { compare_route(setter_route::sys); }

// The page's interlace mode is stored as two keys; box.ini naming the mode
// where the first key stands loads to the pair the setter stores for it.
TEST_F(number_forms, the_interlace_mode_loads_from_box_ini_as_the_setter_stores_it) {
  struct mode_case {
    const char* mode;
    const char* only_bottom;
    const char* field_to_frame;
  };
  const mode_case cases[] = {{"0", "0", "0"}, {"1", "1", "0"}, {"2", "1", "1"}, {"3", "3", "0"}};
  for (const mode_case& c : cases) {
    SCOPED_TRACE(std::string("interlaced_only_bottom=") + c.mode);
    reset_record();
    put_file("/box/box.ini", std::string("interlaced_only_bottom:") + c.mode + "\n");
    {
      config_lock guard(config_mutex());
      config_read_file("/box/box.ini");
      config_validate();
    }
    std::string loaded = record_text();
    EXPECT_EQ(ini_value(loaded, "interlaced_only_bottom"), c.only_bottom) << "loaded from box.ini";
    EXPECT_EQ(ini_value(loaded, "field_to_frame"), c.field_to_frame) << "loaded from box.ini";

    reset_record();
    EXPECT_EQ(curl(std::string("/set_adv?interlaced_only_bottom=") + c.mode).body, "succeed");
    std::string set = record_text();
    EXPECT_EQ(ini_value(set, "interlaced_only_bottom"), c.only_bottom) << "by the setter";
    EXPECT_EQ(ini_value(set, "field_to_frame"), c.field_to_frame) << "by the setter";
  }
}

// A ceiling that is not above its floor: box.ini's becomes the floor + 10
// (at most 50) and says so once, while a setter drops it and the field keeps
// its value.
TEST_F(number_forms, a_ceiling_not_above_its_floor_is_lifted_from_box_ini_and_dropped_by_a_setter) {
  struct pair_case {
    const char* lines;   // box.ini, the ceiling's line first
    const char* setter;  // the same pair through the setter
    const char* floor_key;
    const char* ceiling_key;
    const char* floor;    // both ways
    const char* loaded;   // the ceiling from box.ini
    const char* set;      // the ceiling by the setter
    const char* logged;   // "" when nothing is
  };
  const pair_case cases[] = {
      {"max_qp:3\nmin_qp:5\n", "/set_adv?min_qp=5&max_qp=3", "min_qp", "max_qp", "5", "15", "42",
       "max_qp=3 is not above min_qp=5, 15 used"},
      {"max_qp:20\nmin_qp:30\n", "/set_adv?min_qp=30&max_qp=20", "min_qp", "max_qp", "30", "40", "42",
       "max_qp=20 is not above min_qp=30, 40 used"},
      {"min_qp:20\nmax_qp:20\n", "/set_adv?min_qp=20&max_qp=20", "min_qp", "max_qp", "20", "30", "42",
       "max_qp=20 is not above min_qp=20, 30 used"},
      {"max_qp:21\nmin_qp:20\n", "/set_adv?min_qp=20&max_qp=21", "min_qp", "max_qp", "20", "21", "21", ""},
      {"g0_s1_venc_max_qp:5\ng0_s1_venc_min_qp:35\n", "/set_output?output=1&restart=0&min_qp=35&max_qp=5",
       "g0_s1_venc_min_qp", "g0_s1_venc_max_qp", "35", "45", "38",
       "g0_s1_venc_max_qp=5 is not above g0_s1_venc_min_qp=35, 45 used"},
      {"g0_s1_venc_max_qp:50\ng0_s1_venc_min_qp:35\n", "/set_output?output=1&restart=0&min_qp=35&max_qp=50",
       "g0_s1_venc_min_qp", "g0_s1_venc_max_qp", "35", "50", "50", ""},
  };
  for (const pair_case& c : cases) {
    SCOPED_TRACE(c.lines);
    reset_record();
    put_file("/box/box.ini", c.lines);
    testing::internal::CaptureStdout();
    {
      config_lock guard(config_mutex());
      config_read_file("/box/box.ini");
      config_validate();
    }
    std::string log = testing::internal::GetCapturedStdout();
    std::string loaded = record_text();
    EXPECT_EQ(ini_value(loaded, c.floor_key), c.floor);
    EXPECT_EQ(ini_value(loaded, c.ceiling_key), c.loaded) << "loaded from box.ini";
    if (*c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      EXPECT_EQ(log.find("not above"), log.rfind("not above")) << "logged once: " << log;
    } else {
      EXPECT_EQ(log.find("not above"), std::string::npos) << log;
    }

    reset_record();
    EXPECT_EQ(curl(c.setter).body, "succeed");
    std::string set = record_text();
    EXPECT_EQ(ini_value(set, c.floor_key), c.floor) << "by the setter";
    EXPECT_EQ(ini_value(set, c.ceiling_key), c.set) << "by the setter";
  }
}

// A number out of its range is logged as it was written.
TEST_F(number_forms, a_number_out_of_range_is_logged_as_written) {
  reset_record();
  put_file("/box/box.ini", "udp_ttl:-1\ntime_zone:-40\ng0_s0_osd0_x:-5\neth_speed:7\nntp_enable:7\n");
  testing::internal::CaptureStdout();
  {
    config_lock guard(config_mutex());
    config_read_file("/box/box.ini");
  }
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("udp_ttl=-1 is out of its range, 1 used"), std::string::npos) << log;
  EXPECT_NE(log.find("time_zone=-40 is out of its range, -12 used"), std::string::npos) << log;
  EXPECT_NE(log.find("g0_s0_osd0_x=-5 is out of its range, 0 used"), std::string::npos) << log;
  EXPECT_NE(log.find("eth_speed=7 is out of its range, 10 used"), std::string::npos) << log;
  EXPECT_NE(log.find("ntp_enable=7 is out of its range, 0 used"), std::string::npos) << log;
  EXPECT_EQ(log.find("4294967295"), std::string::npos) << log;
}

// box.ini refuses what a setter refuses: a sign '+' is no part of a number.
TEST_F(number_forms, box_ini_refuses_a_sign_plus_as_the_setters_do) {
  reset_record();
  const std::string record_before = record_text();
  put_file("/box/box.ini", "g0_s0_venc_gop:+30\ntime_zone:+5\n");
  testing::internal::CaptureStdout();
  {
    config_lock guard(config_mutex());
    config_read_file("/box/box.ini");
  }
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(record_text() == record_before) << "box.ini changed nothing";
  EXPECT_NE(log.find("value of g0_s0_venc_gop is not a number of its type"), std::string::npos) << log;
  EXPECT_NE(log.find("value of time_zone is not a number of its type"), std::string::npos) << log;
}

}  // namespace
