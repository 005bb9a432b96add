// Address validation, line splitting and time texts.
#include "core/file_util.h"
#include "core/text_util.h"
#include "core/time_util.h"
#include "core/validate.h"
#include "platform/clock.h"
#include "tests/support/host_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

TEST(validate, hosts) {
  struct {
    // The refused rows each break one rule: an octet above 255 or with a leading zero, an empty
    // label, a leading hyphen, a second "::", a ninth group, a group of five digits, or a
    // character such as ";" or a space that no host name holds.
    const char* text;
    bool valid;
  } rows[] = {
      {"10.0.0.1", true},         {"10.0.0.256", false},      {"010.0.0.1", false},
      {"1.2.3.", false},          {"pool.ntp.org", true},     {"-bad.example", false},
      {"a..b", false},            {"fe80::1", true},          {"::ffff:10.1.2.3", true},
      {"1:2:3:4:5:6:7:8", true},  {"1::2::3", false},         {"host;reboot", false},
      {"", false},                {"::", true},               {"::1", true},
      {"1:2:3:4:5:6:7:8:9", false}, {"abcde::1", false},      {"name with space", false},
      {"$(reboot)", false},       {"ntp-1.example.com", true}, {"x.", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_valid_host(r.text), r.valid) << r.text;
  // A single label of 254 letters exceeds both DNS limits, 63 for a label and 253 for a name, so
  // this does not tell which one refuses it.
  EXPECT_FALSE(is_valid_host(std::string(254, 'a')));
}

TEST(validate, netmasks) {
  struct {
    const char* text;
    bool valid;
  } rows[] = {{"255.255.255.0", true}, {"255.0.255.0", false}, {"0.0.0.0", false},
              {"255.255.255.255", true}, {"128.0.0.0", true}, {"255.255.255.1", false}, {"nonsense", false}};
  for (const auto& r : rows) EXPECT_EQ(is_netmask(r.text), r.valid) << r.text;
}

TEST(file_util, split_lines_drops_one_cr_and_keeps_empty_lines) {
  struct {
    std::string text;
    // A newline ends a line rather than starting another, so "a\n" gives one line and empty text
    // none. A CR is dropped only right before a newline: "x\r" keeps its own, and "a\r\r\n" loses
    // one of two.
    std::list<std::string> lines;
  } rows[] = {
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"a\n", {"a"}},
      {"", {}},
      {"x\r", {"x\r"}},
      {"\n", {""}},
      {"a\r\r\nb", {"a\r", "b"}},
  };
  for (const auto& r : rows) {
    std::list<std::string> out;
    split_lines(r.text.data(), r.text.size(), out);
    EXPECT_EQ(out, r.lines) << r.text;
  }
}

TEST(text_util, percent_encoding_keeps_only_unreserved_bytes_and_decoding_undoes_it) {
  struct {
    // Held as std::string, not as a C string, so that a row can contain a zero byte.
    std::string text, encoded;
  } rows[] = {
      {"Az09-._~", "Az09-._~"},
      {"a b&c=d/e?f#g+h%", "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25"},
      {"it's \"x\".mp4", "it%27s%20%22x%22.mp4"},
      {std::string("\0\x7f\xc3\xa9", 4), "%00%7F%C3%A9"},
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(percent_encoded(r.text), r.encoded);
    EXPECT_EQ(percent_decoded(r.encoded), r.text) << r.encoded;
  }
  // Lower-case digits decode too; a "%" without two hex digits and a "+" stay.
  struct {
    const char* in;
    const char* out;
  } decoded[] = {{"%c3%A9", "\xc3\xa9"}, {"100%", "100%"}, {"%4", "%4"}, {"%zz%41", "%zzA"}, {"a+b", "a+b"}};
  // A malformed escape is copied as it stands and decoding goes on behind it: "%zz%41" gives
  // "%zzA".
  for (const auto& r : decoded) EXPECT_EQ(percent_decoded(r.in), r.out) << r.in;
}

class clock_test : public host_fixture {
 protected:
  void SetUp() override {
    host_fixture::SetUp();
    old_tz_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    // With local time equal to UTC, the times built by at() read back unchanged on a machine in
    // any zone. tzset makes the C library take up the new value.
    setenv("TZ", "UTC0", 1);
    tzset();
    platform::set_clock(&clock_);
  }
  void TearDown() override {
    // The manual clock is a member of this fixture, so it is taken out of use before the fixture
    // is destroyed.
    platform::set_clock(nullptr);
    if (old_tz_.empty()) unsetenv("TZ");
    else setenv("TZ", old_tz_.c_str(), 1);
    tzset();
    host_fixture::TearDown();
  }
  // UTC calendar fields to microseconds since 1970, with seconds left at zero. timegm ignores TZ;
  // at(2018, 6, 1, 0, 10) is 1527811800 seconds times 1000000.
  static int64_t at(int y, int mo, int d, int h, int mi) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return int64_t(timegm(&t)) * 1000000;
  }
  platform::manual_clock clock_;
  std::string old_tz_;
};

TEST_F(clock_test, minute_of_day_waits_for_a_set_clock) {
  clock_.set_realtime_us(at(2018, 5, 31, 12, 0));
  // All ones means no usable time yet, as 0 is a real answer at midnight. Noon on 31 May 2018 is
  // still too early; ten past midnight the next day counts.
  EXPECT_EQ(minute_of_day(), 0xffffffffu);
  clock_.set_realtime_us(at(2018, 6, 1, 0, 10));
  EXPECT_EQ(minute_of_day(), 10u);
  clock_.set_realtime_us(at(2022, 3, 22, 22, 22));
  EXPECT_EQ(minute_of_day(), 22u * 60 + 22);
}

TEST_F(clock_test, uptime_text_counts_elapsed_calendar_fields) {
  clock_.set_realtime_us(at(2024, 1, 1, 0, 0));
  mark_start_time();
  // The LL suffix keeps the product in 64 bits: 90061 seconds are 90061000000 microseconds, too
  // many for a 32-bit int.
  clock_.advance_us((86400LL + 3600 + 60 + 1) * 1000000);
  // Years, months and days count from zero here, unlike a date, so one day up reads 0000-00-01.
  EXPECT_STREQ(uptime_string(), "0000-00-01 01:01:01");
  EXPECT_EQ(uptime_seconds(), 90061u);
  EXPECT_EQ(local_time_string(), "2024-01-02 01:01:01");
}

TEST_F(clock_test, clock_commands) {
  init_system_clock();
  set_system_date(2017, 1, 2, 3, 4, 5);  // ignored: the year is too early
  set_system_date(2023, 4, 5, 6, 7, 8);
  set_system_time(uint32_t(at(2017, 6, 1, 0, 0) / 1000000));  // only the hardware clock is written
  std::vector<std::string> expected = {"date -s 2022.03.22-22:22:22", "hwclock -s --utc",
                                       "date -s 2023.04.05-06:07:08", "hwclock -w --utc"};
  // Comparing the whole journal also proves that the 2017 date left no entry.
  EXPECT_EQ(journal(), expected);
}
