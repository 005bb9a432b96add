// box.ini reading and writing: round trips, odd lines, lists, the three files, power cuts.
#include "tests/config/config_test_support.h"

#include "core/config/config_keys.h"
#include "platform/command_runner.h"
#include "servers/web/http_auth.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <map>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;
using config_file = config_fixture;

// Gives every instance of every key a value of its own; returns key -> value text.
std::map<std::string, std::string> set_distinct_values() {
  std::map<std::string, std::string> expected;
  uint32_t counter = 7;
  for (const auto& key : config_keys()) {
    for_each_instance(key, [&](int i, int j) {
      ++counter;
      void* f = key_field(key, i, j);
      std::string name = expand_key(key, i, j);
      // Unsigned values start above 4000000000 and signed ones are negative, so a mix-up of the
      // two types shows. fitting_number then adapts them to the key, which means keys with a
      // narrow range can end up sharing a value. Texts contain ':', '=' and '&' to prove that only
      // the first colon of a line splits it, and lists contain 0 and 255, the ends of a byte.
      switch (key.type) {
        case key_type::u32: *static_cast<uint32_t*>(f) = uint32_t(fitting_number(key, 4000000000u + counter)); break;
        case key_type::i32: *static_cast<int32_t*>(f) = int32_t(fitting_number(key, -int64_t(counter))); break;
        case key_type::text: *static_cast<std::string*>(f) = "v " + name + " a:b=c&<>"; break;
        case key_type::bytes: *static_cast<byte_list*>(f) = {uint8_t(counter), 0, 255}; break;
      }
      // The expected text is read back from the field after it is stored, so it already includes
      // what fitting_number changed.
      expected[name] = key_value_text(key, i, j);
    });
  }
  lift_ceilings(expected);
  return expected;
}

// The serial lists are cleared separately because an empty line in a file leaves a list as it is.
// Without this, bytes from an earlier load could pass for newly read ones.
void reset_record() {
  for (auto& list : box_cfg().tty_cmd) list.clear();
  config_set_defaults();
}

TEST_F(config_file, defaults_saved_loaded_and_saved_again_give_the_same_bytes) {
  ASSERT_TRUE(config_save());
  std::string first = file("/tmp/web/box.ini");
  // Fills the record with other values before the reset, so a field that neither the defaults nor
  // the file restores differs in the final comparison.
  set_distinct_values();
  reset_record();
  config_read_file("/tmp/web/box.ini");
  EXPECT_EQ(config_ini_text(), first);
}

TEST_F(config_file, every_key_survives_a_round_trip) {
  auto expected = set_distinct_values();
  ASSERT_TRUE(config_save());
  std::string saved = file("/box/box.ini");
  reset_record();
  // The doubled slash names the same file as "/box/box.ini". Log messages repeat this spelling,
  // which is why later tests search for it.
  config_read_file("/box//box.ini");
  for (const auto& key : config_keys())
    for_each_instance(key, [&](int i, int j) {
      EXPECT_EQ(key_value_text(key, i, j), expected[expand_key(key, i, j)]) << expand_key(key, i, j);
    });
  // Comparing values alone would miss a change in how they are written. Saving the loaded record
  // must also reproduce the first file byte for byte.
  ASSERT_TRUE(config_save());
  EXPECT_EQ(file("/box/box.ini"), saved);
}

// Rounds of generated values over every key instance: numbers across the
// range each key's users can work with, its ends included, texts of any
// bytes a setter accepts (empty, blanks, ':', '#', bytes above 127), lists of
// any length. What a save writes loads back the same, and saving again gives
// the same bytes.
TEST_F(config_file, generated_values_of_every_key_load_back_as_saved) {
  // The seed is fixed and std::mt19937 yields the same sequence on every platform, so a failing
  // round can be repeated. pick uses a plain remainder because the results of the standard
  // distributions may differ between libraries.
  std::mt19937 random(20261213);
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and "abc" would become part of it. Line feed, carriage return and NUL are absent, since the
  // setters refuse them.
  const std::string text_bytes = " :#;!=&<>\"'\\/%-_.,\t\x01\x7f\x80\xc3\xa9\xff" "abcXYZ0189";
  auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
  auto make_text = [&](bool secret) {
    std::string v;
    // One text in five is empty and the others have 1 to 40 bytes. Empty texts matter because they
    // must load back as empty and not as the default.
    uint32_t length = pick(5) == 0 ? 0 : 1 + pick(40);
    if (secret && length == 0) length = 1;  // a setter never stores an empty secret
    for (uint32_t n = 0; n < length; ++n) v += text_bytes[pick(uint32_t(text_bytes.size()))];
    return v;
  };
  // The values sit on both sides of the 16-bit limit and of the signed 32-bit limit, and at both
  // ends of the unsigned range.
  const uint32_t edge_u32[] = {0, 1, 65535, 65536, 2147483647u, 2147483648u, 4294967295u};
  // The lowest value is written as a subtraction because 2147483648 does not fit an int, so
  // negating that literal would not give an int.
  const int32_t edge_i32[] = {0, -1, 1, 2147483647, -2147483647 - 1};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    reset_record();
    std::map<std::string, std::string> expected;
    for (const auto& key : config_keys()) {
      for_each_instance(key, [&](int i, int j) {
        void* f = key_field(key, i, j);
        // About one number in three is an edge value. For a key with a range, the edge is then
        // replaced by the low or high end of that range.
        bool edge = pick(3) == 0;
        switch (key.type) {
          case key_type::u32: {
            // The 64-bit variable holds any unsigned or signed 32-bit value unchanged until
            // fitting_number has adapted it to the key.
            int64_t v = edge ? edge_u32[pick(7)] : uint32_t(random());
            if (edge && key.ranged) v = pick(2) ? key.low : key.high;
            *static_cast<uint32_t*>(f) = uint32_t(fitting_number(key, v));
            break;
          }
          case key_type::i32: {
            int64_t v = edge ? edge_i32[pick(5)] : int32_t(random());
            if (edge && key.ranged) v = pick(2) ? key.low : key.high;
            *static_cast<int32_t*>(f) = int32_t(fitting_number(key, v));
            break;
          }
          case key_type::text: *static_cast<std::string*>(f) = make_text(key.flags & key_secret); break;
          case key_type::bytes: {
            // The list has 0 to 5 bytes. An empty one loads back equal only because reset_record
            // clears the field first: its empty line would not clear it.
            byte_list list(pick(6));
            for (uint8_t& b : list) b = uint8_t(random());
            *static_cast<byte_list*>(f) = list;
            break;
          }
        }
        expected[expand_key(key, i, j)] = key_value_text(key, i, j);
      });
    }
    lift_ceilings(expected);
    ASSERT_TRUE(config_save());
    std::string saved = file("/box/box.ini");
    reset_record();
    config_read_file("/box//box.ini");
    for (const auto& key : config_keys())
      for_each_instance(key, [&](int i, int j) {
        std::string name = expand_key(key, i, j);
        EXPECT_EQ(key_value_text(key, i, j), expected[name]) << name;
      });
    ASSERT_TRUE(config_save());
    EXPECT_EQ(file("/box/box.ini"), saved);
  }
}

// A value that validation empties (a host name of no usable character) is
// saved empty and stays empty at the next start, not the default.
TEST_F(config_file, a_value_emptied_by_validation_stays_so_after_a_restart) {
  put_file("/box/box.ini", "hostname:[\ngateway:\nnat_addr:\n");
  // config_load reads and validates the file and also saves the result, so the text fetched next
  // is what was written back and no longer the text put there above.
  config_load();
  std::string first = file("/box/box.ini");
  EXPECT_EQ(box_cfg().hostname, "");
  // The leading line break ties the match to the start of a line, so a longer key ending in the
  // same letters cannot satisfy it.
  EXPECT_NE(first.find("\nhostname:\n"), std::string::npos);
  EXPECT_NE(first.find("\ngateway:\n"), std::string::npos);
  // Two further starts from fresh defaults must leave the file byte for byte the same, which shows
  // that the emptied values have settled.
  for (int start = 0; start < 2; ++start) {
    reset_record();
    config_load();
    EXPECT_EQ(box_cfg().hostname, "");
    EXPECT_EQ(box_cfg().gateway, "");
    EXPECT_EQ(file("/box/box.ini"), first);
  }
}

struct empty_case {
  const char* key;
  const char* before;    // set in the record before reading
  const char* expected;  // after reading "key:"
};

// An empty line is a valid way to clear a text, but it holds no number, and clearing a secret
// would remove the owner's password. The last row shows that serial lists are kept as well. The
// rows use different keys, so the record needs no reset between them.
TEST_F(config_file, empty_values_clear_texts_but_not_numbers_or_secrets) {
  const empty_case cases[] = {
      {"hostname", "Studio", ""},
      {"g0_s3_rtsp_uri", "/cam", ""},
      {"g0_s1_osd2_bmp", "a.osd", ""},
      {"html_password", "owner", "owner"},
      {"ap0_psk", "phrase", "phrase"},
      {"udp_ttl", "9", "9"},
      {"time_zone", "-3", "-3"},
      {"tty_cmd2", "1,2,", "1,2,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    set_key(c.key, c.before);
    put_file("/box/box.ini", std::string(c.key) + ":\n");
    config_read_file("/box//box.ini");
    EXPECT_EQ(key_text(c.key), c.expected);
  }
}

TEST_F(config_file, every_key_instance_is_written_once_in_table_order) {
  ASSERT_TRUE(config_save());
  std::string text = file("/tmp/web/box.ini");
  std::vector<std::string> keys;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    keys.push_back(text.substr(start, text.find(':', start) - start));
    start = nl + 1;
  }
  // 128 box keys, 3 x 7 profile keys, 20 lists, 44 group keys, 9 x (82 + 4 x 10) stream and overlay keys.
  EXPECT_EQ(keys.size(), 128u + 21 + 20 + 44 + 9 * (82 + 40));
  // A set drops duplicates, so equal sizes prove that no key is written twice. The total above is
  // 1311 lines.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  auto pos = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  // These checks pin the places where one section of the file meets the next. The profile keys sit
  // in the middle of the box keys, between wifi_hostap_channel and dns0, and each stream is
  // followed by its own four overlays before the next stream begins.
  EXPECT_EQ(pos("ip"), 0);
  EXPECT_EQ(pos("ap0_essid"), pos("wifi_hostap_channel") + 1);
  EXPECT_EQ(pos("dns0"), pos("ap2_dhcp_enable") + 1);
  EXPECT_EQ(pos("tty_cmd0"), pos("vpss_cvbs_strength") + 1);
  EXPECT_EQ(pos("g0_ai_samplerate"), pos("tty_cmd19") + 1);
  EXPECT_EQ(pos("g0_s0_venc_codec"), pos("g0_gb28181_video_session") + 1);
  EXPECT_EQ(pos("g0_s0_osd0_enable"), pos("g0_s0_sap_name") + 1);
  EXPECT_EQ(pos("g0_s1_venc_codec"), pos("g0_s0_osd3_bmp") + 1);
  EXPECT_EQ(keys.back(), "g0_s8_osd3_bmp");
  // std::find returns the end for a key it cannot find, so a position equal to the size means that
  // this copy holds no mac line.
  EXPECT_EQ(pos("mac"), ptrdiff_t(keys.size()));
}

struct line_case {
  const char* name;
  // A std::string and not a C string, because some rows contain NUL bytes that would otherwise end
  // the text early.
  std::string text;
  const char* key;
  std::string value;  // as saved; empty means the default stays
};

// Each row is read over fresh defaults, then the line of its key in the newly generated text is
// compared. Going through the saved form lets one comparison serve numbers, texts and lists.
TEST_F(config_file, odd_lines_load_as_specified) {
  // The length of 13 is given because the constructor would otherwise stop at the NUL. The rows
  // with the s suffix keep their NUL bytes in the same way.
  const std::string nul_value("hostname:a\0b\n", 13);
  const std::string long_value(5000, 'h');
  // A plain text containing a CR or NUL is refused whole and the default stays, whereas a secret
  // only loses those bytes and keeps the rest: "own\0er" becomes "owner". Unsigned numbers may
  // carry a minus and wrap, so -1 becomes 4294967295, but a plus, a blank, a letter or a value
  // above 32 bits is refused. The first line of a key counts even when its value is empty, so a
  // later udp_ttl:5 has no effect.
  const line_case cases[] = {
      {"first of two lines wins", "ip:10.0.0.2\nip:10.0.0.3\n", "ip", "10.0.0.2"},
      {"empty first value is still the match", "udp_ttl:\nudp_ttl:5\n", "udp_ttl", ""},
      {"comment and leading blank", "#ip:10.0.0.9\n ip:10.0.0.8\n!ip:1.1.1.1\n;ip:2.2.2.2\n", "ip", ""},
      {"blank before the colon", "ip :10.0.0.7\n", "ip", ""},
      {"crlf line ends", "dns0:1.1.1.1\r\nip:10.0.0.2\r\n", "ip", "10.0.0.2"},
      {"first byte is a newline", "\nip:10.0.0.4\n", "ip", "10.0.0.4"},
      {"value holding a colon", "g0_s0_rtmp_publish_uri:rtmp://h:1935/a\n", "g0_s0_rtmp_publish_uri",
       "rtmp://h:1935/a"},
      {"very long text", "hostname:" + long_value + "\n", "hostname", long_value},
      {"cr inside a text is refused", "hostname:a\rb\n", "hostname", ""},
      {"nul inside a text is refused", nul_value, "hostname", ""},
      {"extra cr before the line end of a secret", "html_password:owner pw\r\r\n", "html_password", "owner pw"},
      {"nul inside a stream secret", "g0_s2_srt_key:own\0er\n"s, "g0_s2_srt_key", "owner"},
      {"cr inside a secret", "ap1_psk:pass\rphrase\n", "ap1_psk", "passphrase"},
      {"secret of damaged bytes only", "html_password:\0\r\r\n"s, "html_password", ""},
      {"unsigned minus one", "mtu_size:-1\n", "mtu_size", "4294967295"},
      {"unsigned plus sign", "udp_ttl:+5\n", "udp_ttl", ""},
      {"unsigned above 32 bits", "mtu_size:4294967296\n", "mtu_size", ""},
      {"unsigned largest", "mtu_size:4294967295\n", "mtu_size", "4294967295"},
      {"unsigned after a blank", "udp_ttl: 5\n", "udp_ttl", ""},
      {"unsigned with a letter", "udp_ttl:5a\n", "udp_ttl", ""},
      {"sign alone", "udp_ttl:-\n", "udp_ttl", ""},
      {"two signs", "udp_ttl:--5\n", "udp_ttl", ""},
      {"signed negative", "time_zone:-8\n", "time_zone", "-8"},
      {"signed above range", "time_zone:2147483648\n", "time_zone", ""},
      {"signed lowest", "vo_intf_sync:-2147483648\n", "vo_intf_sync", "-2147483648"},
      {"signed below range", "time_zone:-2147483649\n", "time_zone", ""},
      {"group 1 keys are not read", "g1_ai_samplerate:44100\n", "g0_ai_samplerate", ""},
      {"overlay key with three indices", "g0_s3_osd1_x:7\n", "g0_s3_osd1_x", "7"},
      {"profile key", "ap2_essid:home net\n", "ap2_essid", "home net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_record();
    // Taken after the reset, this text supplies the default line for rows that expect no change.
    std::string before = config_ini_text();
    put_file("/box/box.ini", c.text);
    config_read_file("/box//box.ini");
    std::string text = config_ini_text();
    std::string key = std::string(c.key) + ":";
    auto line_of = [&](const std::string& t) {
      size_t p = t.rfind("\n" + key);
      p = (t.compare(0, key.size(), key) == 0) ? 0 : p + 1;
      return t.substr(p + key.size(), t.find('\n', p) - p - key.size());
    };
    EXPECT_EQ(line_of(text), c.value.empty() ? line_of(before) : c.value);
  }
}

// A row checks both the record and the log. Listing "line" under unlogged means that no numbered
// complaint may appear, which is how rows with acceptable input demand silence.
struct read_log_case {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> loaded;  // key and value after reading
  std::vector<std::string> logged;                          // texts the log holds
  std::vector<std::string> unlogged;                        // texts it never holds (secrets)
};

// What box.ini reading takes from lines an editor, a cut write or a hand made,
// and what it says about each line it does not take.
TEST_F(config_file, lines_not_taken_are_logged_by_number_and_key) {
  // A reported line is named by its number and, where one is recognised, its key, but never by its
  // value, since that may be a secret. "pass=w0rd:x" is therefore reported without its text, while
  // g0_s9_venc_gop is quoted. A number outside its range is replaced, not always by the nearest
  // end: g0_vi_cap_framerate accepts 20, yet 0 becomes 60. A repeated key keeps its first value
  // even when the repeat is a last line without a line end.
  const read_log_case cases[] = {
      {"byte-order mark before the first key", "\xEF\xBB\xBFp_http_port:8080\nudp_ttl:9\n",
       {{"p_http_port", "8080"}, {"udp_ttl", "9"}}, {"byte-order mark skipped"}, {"line"}},
      {"blanks around the colon", "hostname : Spaced\nudp_ttl:9\n", {{"hostname", "Encoder"}, {"udp_ttl", "9"}},
       {"line 1: blank around the key \"hostname\""}, {"Spaced"}},
      {"blank after the colon belongs to the value", "hostname: Spaced\n", {{"hostname", " Spaced"}}, {}, {"line"}},
      {"repeated key", "udp_ttl:9\nip:10.0.0.2\nudp_ttl:12\n", {{"udp_ttl", "9"}},
       {"line 3: \"udp_ttl\" repeats line 1, the first is kept"}, {}},
      {"repeated secret", "html_password:first-Pw\nhtml_password:second-Pw\n", {{"html_password", "first-Pw"}},
       {"line 2: \"html_password\" repeats line 1"}, {"first-Pw", "second-Pw"}},
      // A file written by hand or by an installer may end without a line end: its last line is read.
      {"secret on a last line without a line end", "udp_ttl:9\nhtml_password:s3cr", {{"udp_ttl", "9"}, {"html_password", "s3cr"}},
       {"line 2: \"html_password\" has no line end, read as the last line"}, {"s3cr"}},
      {"last line without a line end is no key", "udp_ttl:9\nhostn", {{"udp_ttl", "9"}},
       {"line 2: the last line has no line end", "line 2: no ':' in the line, ignored"}, {}},
      {"last line ending in a cr", "udp_ttl:9\nip:10.0.0.2\r", {{"ip", "10.0.0.2"}}, {"line 2: \"ip\" has no line end"},
       {}},
      {"last line repeating a key", "udp_ttl:9\nudp_ttl:12", {{"udp_ttl", "9"}},
       {"line 2: \"udp_ttl\" repeats line 1, the first is kept"}, {}},
      {"line without a colon", "html_password s3cret-Pw\n", {{"html_password", "qorbu"}},
       {"line 1: no ':' in the line, ignored"}, {"s3cret"}},
      {"secret key with a blank", "html_password :s3cret-Pw\n", {{"html_password", "qorbu"}},
       {"line 1: blank around the key \"html_password\""}, {"s3cret"}},
      {"key of no setting", "udp_ttl:9\ng0_s9_venc_gop:5\n", {{"udp_ttl", "9"}},
       {"line 2: \"g0_s9_venc_gop\" is no key, ignored"}, {}},
      {"foreign text", "pass=w0rd:x\n", {}, {"line 1: a line that matches no key is no key"}, {"w0rd"}},
      {"number of no form", "udp_ttl:5a\n", {{"udp_ttl", "64"}}, {"line 1: value of udp_ttl is not a number"}, {}},
      // Numbers of their type outside their range are brought in as the key table says.
      {"numbers out of their range",
       "udp_ttl:0\ng0_s0_venc_prefer_framerate:4294967295\ng0_s1_venc_prefer_framerate:0\n"
       "g0_s0_venc_ts_muxrate:4294967295\nudp_private_package_size:0\nslice_split_number:999\n"
       "sar_width:0\ng0_vi_cap_framerate:0\ntime_zone:15\nts_once:0\nvpss_ie_strength:17\nmin_qp:36\n"
       "g0_s2_osd1_font_size:301\ng0_s2_osd1_x:-7\nudp_sock_buf_size:0\n",
       {{"udp_ttl", "1"}, {"g0_s0_venc_prefer_framerate", "6000000"}, {"g0_s1_venc_prefer_framerate", "1"},
        {"g0_s0_venc_ts_muxrate", "100000"}, {"udp_private_package_size", "1"}, {"slice_split_number", "255"},
        {"sar_width", "1"}, {"g0_vi_cap_framerate", "60"}, {"time_zone", "14"}, {"ts_once", "1"},
        {"vpss_ie_strength", "4"}, {"min_qp", "5"}, {"g0_s2_osd1_font_size", "72"}, {"g0_s2_osd1_x", "0"},
        {"udp_sock_buf_size", "1048576"}},
       {"line 1: udp_ttl=0 is out of its range, 1 used", "line 2: g0_s0_venc_prefer_framerate=4294967295",
        "line 6: slice_split_number=999 is out of its range, 255 used",
        "line 9: time_zone=15 is out of its range, 14 used", "line 10: ts_once=0 is out of its range, 1 used"},
       {}},
      {"numbers at the ends of their range",
       "udp_ttl:255\ng0_s0_venc_prefer_framerate:6000000\ng0_s0_venc_ts_muxrate:100000\n"
       "udp_private_package_size:65483\nslice_split_number:255\nsar_width:65535\ng0_vi_cap_framerate:20\n",
       {{"udp_ttl", "255"}, {"g0_s0_venc_prefer_framerate", "6000000"}, {"g0_s0_venc_ts_muxrate", "100000"},
        {"udp_private_package_size", "65483"}, {"slice_split_number", "255"}, {"sar_width", "65535"},
        {"g0_vi_cap_framerate", "20"}},
       {}, {"line"}},
      {"comments and empty lines", "#x:1\n\n;udp_ttl:3\n!y\nudp_ttl:9\n", {{"udp_ttl", "9"}}, {}, {"line"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_record();
    put_file("/box/box.ini", c.text);
    // The log goes to standard output. GoogleTest allows one capture at a time, so each start
    // needs its matching GetCapturedStdout before the next row.
    testing::internal::CaptureStdout();
    config_read_file("/box//box.ini");
    std::string log = testing::internal::GetCapturedStdout();
    for (const auto& [key, value] : c.loaded) EXPECT_EQ(key_text(key), value) << key;
    for (const std::string& text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    for (const std::string& text : c.unlogged) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

// The owner's password with a damaged byte survives a start: it still logs
// in, the built-in one does not, and it is saved back whole.
TEST_F(config_file, a_damaged_secret_never_becomes_the_built_in_one) {
  // The three kinds of damage are an extra CR before the line end, a NUL inside the password and a
  // CR inside it. With those bytes dropped, each line yields 0wner-Pass.
  const std::string cases[] = {"html_password:0wner-Pass\r\r\n", "html_password:0wner-\0Pass\n"s,
                               "html_password:0wner-\rPass\r\n"};
  for (const std::string& line : cases) {
    SCOPED_TRACE(line.size());
    reset_record();
    put_file("/box/box.ini", "html_username:owner\n" + line);
    testing::internal::CaptureStdout();
    config_load();
    std::string log = testing::internal::GetCapturedStdout();
    // The check goes through the login function itself and not just the stored text. If the
    // damaged line were refused, the built-in password would stay in force and lock the owner out.
    EXPECT_TRUE(credentials_match("owner", "0wner-Pass"));
    EXPECT_FALSE(credentials_match("owner", "qorbu"));
    EXPECT_NE(file("/box/box.ini").find("\nhtml_password:0wner-Pass\n"), std::string::npos);
    // The log must name the key so that the owner learns of the damage, but must not show any part
    // of the password.
    EXPECT_NE(log.find("html_password"), std::string::npos) << log;
    EXPECT_EQ(log.find("0wner"), std::string::npos) << log;
  }
}

// The first read finds no file and the second an empty one. A single comparison at the end covers
// both, since a change made by either would remain in the record.
TEST_F(config_file, missing_or_empty_file_changes_nothing) {
  std::string before = config_ini_text();
  config_read_file("/box//box.ini");
  put_file("/box/box_persistent.ini", "");
  config_read_file("/box//box_persistent.ini");
  EXPECT_EQ(config_ini_text(), before);
}

struct start_file_case {
  const char* name;
  const char* log;  // expected log text, or null for a good file
  // Puts box.ini into the state of the row. It returns void, as the ASSERT macros require, and a
  // failing ASSERT leaves only this function, so the rest of the row still runs.
  std::function<void()> make;
};

// A box.ini that is missing or damaged is named in the log; the settings
// start from their defaults either way.
TEST_F(config_file, a_missing_or_damaged_box_ini_is_reported_at_start_up) {
  // real gives the path that direct system calls must use for a path of the box, while config_load
  // keeps using the box's own spelling.
  const std::string box_ini = real("/box/box.ini");
  const start_file_case cases[] = {
      {"missing", "/box//box.ini is missing, settings start from their defaults", [] {}},
      {"empty", "/box//box.ini is empty", [&] { ASSERT_TRUE(write_whole_file(box_ini, "")); }},
      {"a block of zeros", "/box//box.ini holds no setting",
       [&] { ASSERT_TRUE(write_whole_file(box_ini, std::string(4096, '\0'))); }},
      {"text of another file", "/box//box.ini holds no setting",
       [&] { ASSERT_TRUE(write_whole_file(box_ini, "[section]\nname = value\n")); }},
      {"cannot be read", "/box//box.ini cannot be read (Is a directory)",
       [&] { ASSERT_EQ(::mkdir(box_ini.c_str(), 0700), 0); }},
      {"good", nullptr, [&] { ASSERT_TRUE(write_whole_file(box_ini, "udp_ttl:9\n")); }},
  };
  ::mkdir(real("/box").c_str(), 0755);
  // The previous row may have left a file, also one saved by config_load, or a directory. unlink
  // removes the one and rmdir the other, so both are called and the result of the call that does
  // not apply is ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(box_ini.c_str());
    ::rmdir(box_ini.c_str());
    reset_record();
    c.make();
    testing::internal::CaptureStdout();
    config_load();
    std::string log = testing::internal::GetCapturedStdout();
    // For a damaged file, the defaults of udp_ttl and hostname show that nothing was taken from
    // it. For the good file, neither form of the complaint may appear and its value of 9 must be
    // loaded.
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      EXPECT_EQ(box_cfg().udp_ttl, 64u);
      EXPECT_EQ(box_cfg().hostname, "Encoder");
    } else {
      EXPECT_EQ(log.find("/box//box.ini is"), std::string::npos) << log;
      EXPECT_EQ(log.find("/box//box.ini holds"), std::string::npos) << log;
      EXPECT_EQ(box_cfg().udp_ttl, 9u);
    }
  }
}

// Temporary files of saves killed before their rename go at the next start;
// other files that only look alike stay.
TEST_F(config_file, a_start_removes_what_interrupted_saves_left_behind) {
  // Only a name of one of the two settings files followed by .tmp and nothing but digits counts as
  // a leftover.
  const char* stale[] = {"/box/box.ini.tmp4242", "/box/box.ini.tmp1", "/tmp/web/box.ini.tmp77",
                         "/tmp/web/box_persistent.ini.tmp31337"};
  // Each name misses the rule in one way: no digits, a letter after the digits, another file's
  // name, or a different ending.
  const char* kept[] = {"/box/box.ini.tmp", "/box/box.ini.tmp12x", "/box/public.crt.tmp5", "/box/box.ini.bak"};
  put_file("/box/box.ini", "udp_ttl:9\n");
  // The leftovers say udp_ttl:1 while box.ini says 9, so reading one of them by mistake would show
  // in the value checked at the end.
  for (const char* p : stale) put_file(p, "udp_ttl:1\nhostna");
  for (const char* p : kept) put_file(p, "x");
  testing::internal::CaptureStdout();
  config_load();
  std::string log = testing::internal::GetCapturedStdout();
  for (const char* p : stale) {
    EXPECT_FALSE(file_exists(real(p))) << p;
    // The log has to contain the bare file name, the part after the last slash, such as
    // box.ini.tmp4242.
    EXPECT_NE(log.find(std::string(p).substr(std::string(p).rfind('/') + 1)), std::string::npos) << p;
  }
  for (const char* p : kept) EXPECT_TRUE(file_exists(real(p))) << p;
  EXPECT_EQ(box_cfg().udp_ttl, 9u);
  EXPECT_NE(file("/box/box.ini").find("\nudp_ttl:9\n"), std::string::npos);
}

TEST_F(config_file, serial_lists_parse_like_strtoul_and_the_later_file_replaces) {
  put_file("/box/box_persistent.ini", "tty_cmd0:1,2,,300,x\ntty_cmd3: 9,-1\n");
  config_read_file("/box//box_persistent.ini");
  // The empty item between two commas is skipped, 300 keeps its low eight bits (300 - 256 = 44),
  // and "x" counts as 0. In the other list the blank before 9 is skipped and -1 wraps to 255.
  EXPECT_EQ(box_cfg().tty_cmd[0], (byte_list{1, 2, 44, 0}));
  EXPECT_EQ(box_cfg().tty_cmd[3], (byte_list{9, 255}));
  // A list with values replaces the earlier one entirely and is not appended to it. An empty line
  // is no replacement, so tty_cmd3 keeps the bytes from the first file.
  put_file("/box/box.ini", "tty_cmd0:7\ntty_cmd3:\n");
  config_read_file("/box//box.ini");
  EXPECT_EQ(box_cfg().tty_cmd[0], (byte_list{7}));
  EXPECT_EQ(box_cfg().tty_cmd[3], (byte_list{9, 255}));
  EXPECT_EQ(join_ints(box_cfg().tty_cmd[0]), "7,");
}

// The first start copies the list into /box/box.ini, so later starts meet it in both files. A
// loader that appended would hold six bytes at the second start. The trailing comma must not add a
// zero item either.
TEST_F(config_file, serial_lists_do_not_grow_at_every_start) {
  put_file("/box/box_persistent.ini", "tty_cmd0:1,2,3,\n");
  for (int start = 0; start < 3; ++start) {
    reset_record();
    config_load();
    EXPECT_EQ(box_cfg().tty_cmd[0], (byte_list{1, 2, 3})) << "start " << start;
  }
  EXPECT_NE(file("/box/box.ini").find("\ntty_cmd0:1,2,3,\n"), std::string::npos);
}

TEST_F(config_file, load_creates_the_three_files_and_an_unchanged_save_leaves_box_ini_alone) {
  config_load();
  std::string web = file("/tmp/web/box.ini");
  EXPECT_EQ(file("/tmp/web/box_persistent.ini"), web);
  // The two copies under /tmp/web leave out the mac line, and only /box/box.ini carries it, as its
  // last line.
  EXPECT_EQ(web.find("mac:"), std::string::npos);
  EXPECT_EQ(file("/box/box.ini"), web + "mac:00:08:08:0a:1b:66\n");
  for (const char* p : {"/tmp/web/box.ini", "/tmp/web/box_persistent.ini", "/box/box.ini"}) {
    struct stat st;
    ASSERT_EQ(::stat(real(p).c_str(), &st), 0) << p;
    // Read and write for the owner alone, because the files contain passwords.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  auto commands = journal();
  EXPECT_NE(std::count(commands.begin(), commands.end(), "sync"), 0);

  // A save that replaces the file by renaming would change its inode, and one that rewrites it in
  // place would change its modification time. The pause of 20 ms before the save gives a rewrite a
  // distinct time stamp.
  struct stat before, after;
  ASSERT_EQ(::stat(real("/box/box.ini").c_str(), &before), 0);
  ::usleep(20000);
  ASSERT_TRUE(config_save());
  ASSERT_EQ(::stat(real("/box/box.ini").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // The counterpart to the unchanged save: once one value differs, the file must be written.
  box_cfg().udp_ttl = 3;
  ASSERT_TRUE(config_save());
  EXPECT_NE(file("/box/box.ini").find("\nudp_ttl:3\n"), std::string::npos);
}

TEST_F(config_file, box_ini_mac_line_overrides_the_derived_mac) {
  put_file("/box/box.ini", "mac:00:11:22:33:44:55\n");
  config_load();
  EXPECT_EQ(box_cfg().mac, "00:11:22:33:44:55");
}

TEST_F(config_file, a_failed_write_is_reported) {
  // A plain file where the directory should be makes both copies under /tmp/web impossible to
  // write. config_save then returns false but still writes /box/box.ini, so one failure does not
  // cost the owner the lasting copy.
  put_file("/tmp/web", "not a directory");
  EXPECT_FALSE(config_save());
  EXPECT_TRUE(file_exists(real("/box/box.ini")));
}

TEST_F(config_file, a_value_with_a_line_break_cannot_add_a_line) {
  // The field is assigned directly, past the check in config_store_text, so the writer alone has
  // to deal with the line break. It cuts the value there and saves "evil"; the rest is dropped and
  // not moved to a line of its own.
  box_cfg().hostname = "evil\nip:6.6.6.6";
  ASSERT_TRUE(config_save());
  std::string text = file("/box/box.ini");
  EXPECT_NE(text.find("\nhostname:evil\n"), std::string::npos);
  EXPECT_EQ(text.find("6.6.6.6"), std::string::npos);
}

// A child saves two alternating records in a loop and is killed at a random
// moment; the file is always one of the two complete texts.
TEST_F(config_file, a_power_cut_leaves_the_old_or_the_new_file) {
  box_cfg().hostname = "first";
  // The mac line is appended by hand because config_ini_text does not include it. The two texts
  // must match what a save puts into /box/box.ini exactly, or each round would fail.
  std::string first = config_ini_text() + "mac:" + box_cfg().mac + "\n";
  box_cfg().hostname = "second";
  std::string second = config_ini_text() + "mac:" + box_cfg().mac + "\n";
  // Puts a complete file in place before the first round, so a child killed before its first
  // rename still leaves one of the two texts.
  ASSERT_TRUE(config_save());
  // The wait before the kill grows from 1 ms in round 0 to 23.5 ms in round 15, so the saves are
  // interrupted at different points.
  for (int round = 0; round < 16; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child's loop has no exit, so it never returns into the test code and ends only through
    // SIGKILL, which it cannot catch or delay for a cleanup.
    if (child == 0) {
      // Odd rounds save the whole record; even rounds write only /box/box.ini, so
      // most of the time falls between writing and renaming.
      for (int n = 0;; ++n) {
        box_cfg().hostname = n % 2 ? "second" : "first";
        if (round % 2)
          config_save();
        else
          write_file_if_changed("/box//box.ini", n % 2 ? second : first);
      }
    }
    ::usleep(1000 + 1500 * round);
    ::kill(child, SIGKILL);
    // The child must have ended before the file is read, otherwise a write could still be in
    // progress. Waiting for it also keeps ended processes from piling up over the rounds.
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string now = file("/box/box.ini");
    EXPECT_TRUE(now == first || now == second) << "round " << round << " size " << now.size();
  }
  // The next start reads the whole file and leaves no temporary file behind.
  platform::set_command_strict(true, [](const std::string& c) { ADD_FAILURE() << "unexpected command: " << c; });
  config_load();
  EXPECT_TRUE(box_cfg().hostname == "first" || box_cfg().hostname == "second") << box_cfg().hostname;
  // Both directories are scanned because a round that saves the whole record can be killed while
  // writing in either one.
  for (const char* dir : {"/box", "/tmp/web"}) {
    DIR* d = ::opendir(real(dir).c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (dirent* e = ::readdir(d)) EXPECT_EQ(std::string(e->d_name).find(".tmp"), std::string::npos) << e->d_name;
    ::closedir(d);
  }
}

}  // namespace

namespace {

TEST_F(config_file, setters_cannot_store_a_line_break) {
  // The length of 3 keeps the byte after the NUL. Without it the string would be just "a", which
  // the setter accepts.
  const std::string nul("a\0b", 3);
  // A refused value must return false and leave the field at its default. Storing a shortened text
  // instead would change a setting without telling the caller.
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), nul}) {
    EXPECT_FALSE(config_store_text(box_cfg().ntp_server, bad));
    EXPECT_EQ(box_cfg().ntp_server, "pool.ntp.org");
  }
  EXPECT_TRUE(config_store_text(box_cfg().ntp_server, "ntp.example.org"));
  EXPECT_EQ(config_wired_settings().ip, "192.168.1.168");
}

}  // namespace
