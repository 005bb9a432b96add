// Golden PSI/SI sections, DVB texts, dates, and the cutting of sections into
// transport packets.
#include <gtest/gtest.h>

#include <cstring>

#include "outputs/mpegts/ts_tables.h"
#include "tests/mpegts/ts_test_util.h"

using namespace mpegts;
using tstest::hex;

namespace {

// The golden sections below contain these values byte for byte, so a change here also changes
// their lengths and CRCs.
service_info camera_service() {
  service_info s;
  s.sid = 1;
  s.pmt_pid = 0x1000;
  s.pcr_pid = 0x100;
  encode_dvb_string(s.provider, "Varn");
  encode_dvb_string(s.name, "Camera 1");
  return s;
}

// Wraps a payload in 8 header bytes and a 4-byte CRC. The builder returns 0 for a refused section,
// which comes back as an empty vector.
std::vector<uint8_t> long_section(int table_id, int id, int version, const uint8_t* payload, size_t size) {
  uint8_t out[max_section_size];
  const size_t n = build_long_section(out, table_id, id, version, payload, size);
  return std::vector<uint8_t>(out, out + n);
}

}  // namespace

TEST(section_layout, crc_is_crc32_mpeg2) {
  const char* check = "123456789";
  // This is the published check value of CRC-32/MPEG-2 for the nine ASCII digits; the reflected
  // CRC-32 used by zlib gives another result.
  EXPECT_EQ(section_crc(reinterpret_cast<const uint8_t*>(check), 9), 0x0376E6E7u);
}

TEST(section_layout, golden_pat_pmt_sdt_with_crc) {
  const service_info s = camera_service();
  uint8_t payload[max_section_size];

  size_t n = pat_payload(payload, s, false);
  // The length 0x00D is 13: 5 remaining header bytes, one 4-byte program entry and the CRC. The
  // entry maps program 1 to PID 0x1000, stored as F000 with the three reserved bits set.
  EXPECT_EQ(long_section(0x00, 1, 0, payload, n), hex("00B00D0001C100000001F000 2AB104B2"));

  es_info es[2];
  es[0].stream_type = 0x1b;
  es[0].pid = 0x100;
  es[1].stream_type = 0x0f;
  es[1].pid = 0x101;
  int fitted = 0;
  n = pmt_payload(payload, s, es, 2, &fitted);
  EXPECT_EQ(fitted, 2);
  // The length 0x017 is 23: 5 header bytes, 4 for PCR PID and program info length, 5 for each of
  // two streams, and 4 of CRC.
  EXPECT_EQ(long_section(0x02, 1, 0, payload, n), hex("02B0170001C10000E100F0001BE100F0000FE101F000 2F44B99B"));

  n = sdt_payload(payload, 0xff01, 1, s);
  EXPECT_EQ(long_section(0x42, 1, 0, payload, n),
            hex("42F0220001C10000FF01FF0001FC8011480F01045661726E0843616D6572612031 319CBE63"));
}

TEST(section_layout, version_and_nit_entry) {
  const service_info s = camera_service();
  uint8_t payload[64];
  const size_t n = pat_payload(payload, s, true);
  const auto sec = long_section(0x00, 7, 31, payload, n);
  // 8 header bytes, two 4-byte entries (network and program) and 4 CRC bytes make 20.
  ASSERT_EQ(sec.size(), 20u);
  // The version sits in bits 1 to 5, so 31, the largest value, gives 0xC1 | 0x3E = 0xFF.
  EXPECT_EQ(sec[5], 0xC1 | 31 << 1);
  // program 0 -> network PID 0x0010, written without reserved bits
  EXPECT_EQ(std::vector<uint8_t>(sec.begin() + 8, sec.begin() + 12), hex("00000010"));
  EXPECT_EQ(section_crc(sec.data(), sec.size()), 0u) << "CRC over a section with its CRC is 0";
}

TEST(section_layout, oversized_section_is_refused) {
  // Header and CRC take 12 bytes, so 1012 payload bytes fill a 1024-byte section exactly. This
  // payload has 1013 and must be refused; one byte less must pass.
  std::vector<uint8_t> payload(1024 - 12 + 1, 0);
  uint8_t out[max_section_size];
  EXPECT_EQ(build_long_section(out, 0x02, 1, 0, payload.data(), payload.size()), 0u);
  EXPECT_EQ(build_long_section(out, 0x02, 1, 0, payload.data(), payload.size() - 1), 1024u);
}

TEST(section_layout, pmt_that_does_not_fit_is_shortened) {
  const service_info s = camera_service();
  std::vector<es_info> many(60);
  for (size_t i = 0; i < many.size(); ++i) {
    many[i].stream_type = 0x06;
    many[i].pid = 0x200 + static_cast<int>(i);
    // Each stream needs 5 fixed bytes plus these 12, so 60 take 1020. With the 4 bytes ahead of
    // the stream loop and 12 of framing that is 1036, over the 1024 limit, and some streams must
    // be left out.
    many[i].descriptors_size = 12;
  }
  uint8_t payload[max_section_size];
  int fitted = 0;
  const size_t n = pmt_payload(payload, s, many.data(), static_cast<int>(many.size()), &fitted);
  EXPECT_LT(fitted, 60);
  EXPECT_GT(fitted, 0);
  EXPECT_LE(n + 12, static_cast<size_t>(max_section_size));
}

TEST(section_layout, dvb_strings) {
  struct row {
    const char* text;
    const char* expected;
  };
  // The first byte is the length of what follows. Plain ASCII gets no table byte, while valid
  // UTF-8 with other letters gets 0x15 in front, which counts too: 1 + 4 text bytes = 5.
  const row rows[] = {
      {"Box", "03426F78"},
      {"B\xC3\xB3x", "05 15 42 C3B3 78"},
      {"", "00"},
      {"\x01Raw", "0401526177"},      // already carries a character table byte
      {"Bad\xff", "04426164FF"},      // not UTF-8: as it is
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    uint8_t out[256];
    ASSERT_TRUE(encode_dvb_string(out, r.text));
    std::vector<uint8_t> got(out, out + out[0] + 1);
    EXPECT_EQ(got, hex(r.expected));
  }
  uint8_t out[256];
  // One length byte can count to 255, so 255 letters just fit and 256 are refused.
  EXPECT_TRUE(encode_dvb_string(out, std::string(255, 'a').c_str()));
  EXPECT_FALSE(encode_dvb_string(out, std::string(256, 'a').c_str()));
  // The accented letter brings in the table byte: 254 + 1 = 255 still fits, and one more letter
  // makes 256.
  std::string utf(252, 'a');
  utf += "\xC3\xA9";  // 254 bytes with one accented letter
  EXPECT_TRUE(encode_dvb_string(out, utf.c_str()));
  utf += "a";
  EXPECT_FALSE(encode_dvb_string(out, utf.c_str()));
}

TEST(section_layout, modified_julian_dates) {
  struct row {
    int y, m, d;
    int mjd;
  };
  const row rows[] = {
      {1993, 10, 13, 49273},  // EN 300 468 annex C example
      {2024, 1, 1, 60310},
      {2024, 2, 29, 60369},
      {2024, 3, 1, 60370},
      {2000, 1, 1, 51544},
      {2038, 1, 19, 65442},
  };
  for (const row& r : rows) EXPECT_EQ(modified_julian_date(r.y, r.m, r.d), r.mjd) << r.y << "-" << r.m << "-" << r.d;
}

TEST(section_layout, golden_time_and_date_section) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so this is 2024-01-01, day 60310 or 0xEB96
  // in the expected bytes.
  t.tm_year = 124;
  t.tm_mon = 0;
  t.tm_mday = 1;
  uint8_t out[12];
  build_tdt_section(out, t);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 12), hex("70B009EB96000000 E77AB871"));

  t = std::tm{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 13;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 58;
  build_tdt_section(out, t);
  // Times are stored as BCD, so the hex digits read like the decimal clock: 23 hours becomes 0x23,
  // not 0x17.
  EXPECT_EQ(out[5], 0x23);
  EXPECT_EQ(out[6], 0x59);
  EXPECT_EQ(out[7], 0x58);
  EXPECT_EQ(out[3] << 8 | out[4], modified_julian_date(2026, 12, 13));
  EXPECT_EQ(section_crc(out, 12), 0u);
}

TEST(section_layout, time_zone_switch) {
  const struct {
    int zone;
    bool on;
  } rows[] = {{-13, false}, {-12, true}, {0, true}, {12, true}, {13, false}, {23, false}, {24, false}};
  for (const auto& r : rows) EXPECT_EQ(tdt_enabled(r.zone), r.on) << r.zone;
}

TEST(section_layout, packetization) {
  // 400 bytes need three packets: 181 in the first, after header, adaptation field and pointer,
  // then 184, then the last 35 followed by 149 bytes of stuffing.
  std::vector<uint8_t> sec(400);
  for (size_t i = 0; i < sec.size(); ++i) sec[i] = static_cast<uint8_t>(i);
  ts_section s;
  s.pid = 0x1000;
  s.discontinuity = true;
  std::vector<std::vector<uint8_t>> pkts;
  packetize_section(s, sec.data(), sec.size(), [&](const uint8_t* p) { pkts.emplace_back(p, p + 188); });
  ASSERT_EQ(pkts.size(), 3u);
  // first: PUSI, CC 0, discontinuity adaptation field, pointer field 0
  EXPECT_EQ(std::vector<uint8_t>(pkts[0].begin(), pkts[0].begin() + 7), hex("47 50 00 30 01 80 00"));
  // Byte 7 is the first section byte, sec[0], and not part of the packet header.
  EXPECT_EQ(pkts[0][7], 0);
  EXPECT_EQ(std::vector<uint8_t>(pkts[1].begin(), pkts[1].begin() + 4), hex("47 10 00 11"));
  EXPECT_EQ(std::vector<uint8_t>(pkts[2].begin(), pkts[2].begin() + 4), hex("47 10 00 12"));
  // payload carried in order, the rest of the last packet is 0xFF
  std::vector<uint8_t> joined(pkts[0].begin() + 7, pkts[0].end());
  joined.insert(joined.end(), pkts[1].begin() + 4, pkts[1].end());
  joined.insert(joined.end(), pkts[2].begin() + 4, pkts[2].end());
  EXPECT_TRUE(std::equal(sec.begin(), sec.end(), joined.begin()));
  for (size_t i = sec.size(); i < joined.size(); ++i) ASSERT_EQ(joined[i], 0xFF) << i;
}
