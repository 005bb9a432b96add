// PSI/SI section layouts of the TS muxer.
#include "outputs/mpegts/ts_tables.h"

#include <cstring>

#include "outputs/mpegts/ts_codec.h"

extern "C" {
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
}

namespace mpegts {

// Builds the PSI/SI tables (PAT, PMT, SDT, NIT and the time table) as bytes in buffers the caller
// owns. The payload builders write only a table's body through a moving cursor and return its
// length. build_long_section then wraps that body in the header and CRC, while the time table is
// laid out whole by its own builder. Names must first be in the length-prefixed form
// encode_dvb_string makes, because the SDT and NIT builders copy them by their first byte. Nothing
// here keeps state between calls.
static void put16(uint8_t*& q, int v) {
  *q++ = static_cast<uint8_t>(v >> 8);
  *q++ = static_cast<uint8_t>(v);
}

uint32_t section_crc(const uint8_t* data, size_t size) {
  // av_crc keeps a big-endian CRC byte-swapped on this table, so the swap yields the value whose
  // high byte goes out first.
  return av_bswap32(av_crc(av_crc_get_table(AV_CRC_32_IEEE), 0xffffffffu, data, size));
}

// Everything before the last four bytes must be final, since the CRC covers it from the table id
// on.
static void put_crc(uint8_t* section, size_t size_with_crc) {
  const uint32_t crc = section_crc(section, size_with_crc - 4);
  uint8_t* q = section + size_with_crc - 4;
  q[0] = static_cast<uint8_t>(crc >> 24);
  q[1] = static_cast<uint8_t>(crc >> 16);
  q[2] = static_cast<uint8_t>(crc >> 8);
  q[3] = static_cast<uint8_t>(crc);
}

// Returns 0 and writes nothing when the section would be too long; the sender then skips the
// table. version has to fit five bits (0 to 31).
size_t build_long_section(uint8_t* out, int table_id, int id, int version, const uint8_t* payload, size_t size) {
  const size_t total = 3 + 5 + size + 4;
  if (total > max_section_size) return 0;
  // reserved_future_use is 1 in the SDT (0x42) and NIT (0x40), 0 elsewhere.
  const int flags = (table_id == 0x42 || table_id == 0x40) ? 0xf000 : 0xb000;
  uint8_t* q = out;
  *q++ = static_cast<uint8_t>(table_id);
  // The length counts what follows this field: five header bytes, payload and CRC. A 4-byte PAT
  // body gives 13, so the field is 0xb00d.
  put16(q, flags | static_cast<int>(size + 5 + 4));
  put16(q, id);
  *q++ = static_cast<uint8_t>(0xc1 | (version << 1));
  *q++ = 0;  // section_number
  *q++ = 0;  // last_section_number
  std::memcpy(q, payload, size);
  put_crc(out, total);
  return total;
}

// out needs up to 256 bytes, length byte included. False means the text is too long and out is
// untouched; null is encoded like an empty string.
bool encode_dvb_string(uint8_t* out, const char* text) {
  if (!text) text = "";
  const size_t len = std::strlen(text);
  bool multibyte = false;
  // Only valid UTF-8 with multibyte characters gets the table byte. Text opening with a byte below
  // 0x20 is copied as it stands, so a table selector already there is kept.
  if (static_cast<unsigned char>(text[0]) >= 0x20 && utf8_valid(text, &multibyte) && multibyte) {
    // One less than below, because the table byte counts towards the one-byte length.
    if (len > 254) return false;
    out[0] = static_cast<uint8_t>(len + 1);
    out[1] = 0x15;  // character table: UTF-8
    std::memcpy(out + 2, text, len);
    return true;
  }
  if (len > 255) return false;
  out[0] = static_cast<uint8_t>(len);
  std::memcpy(out + 1, text, len);
  return true;
}

size_t pat_payload(uint8_t* out, const service_info& service, bool with_nit) {
  uint8_t* q = out;
  if (with_nit) {
    put16(q, 0);
    put16(q, nit_pid);
  }
  put16(q, service.sid);
  put16(q, 0xe000 | service.pmt_pid);
  return q - out;
}

size_t pmt_payload(uint8_t* out, const service_info& service, const es_info* streams, int count, int* fitted,
                   const uint8_t* program_info, int program_info_size) {
  uint8_t* q = out;
  put16(q, 0xe000 | service.pcr_pid);
  put16(q, 0xf000 | program_info_size);
  if (program_info_size) std::memcpy(q, program_info, program_info_size);
  q += program_info_size;
  int i = 0;
  for (; i < count; ++i) {
    // Keep room for the largest stream entry and the CRC.
    if (q - out > max_section_size - 4 - 32) break;
    const es_info& es = streams[i];
    *q++ = static_cast<uint8_t>(es.stream_type);
    put16(q, 0xe000 | es.pid);
    put16(q, 0xf000 | es.descriptors_size);
    std::memcpy(q, es.descriptors, es.descriptors_size);
    q += es.descriptors_size;
  }
  // Index of the first stream left out, or count if all went in.
  if (fitted) *fitted = i;
  return q - out;
}

size_t sdt_payload(uint8_t* out, int original_network_id, int service_type, const service_info& service) {
  uint8_t* q = out;
  put16(q, original_network_id);
  *q++ = 0xff;
  put16(q, service.sid);
  *q++ = 0xfc;  // no EIT
  uint8_t* loop_len = q;
  q += 2;
  *q++ = 0x48;  // service_descriptor
  uint8_t* desc_len = q++;
  *q++ = static_cast<uint8_t>(service_type);
  std::memcpy(q, service.provider, service.provider[0] + 1);
  q += service.provider[0] + 1;
  std::memcpy(q, service.name, service.name[0] + 1);
  q += service.name[0] + 1;
  *desc_len = static_cast<uint8_t>(q - desc_len - 1);
  // With a 3-byte provider and a 4-byte name the loop holds 12 bytes, giving 0x800c.
  const int v = 4 << 13 | static_cast<int>(q - loop_len - 2);  // running_status "running"
  loop_len[0] = static_cast<uint8_t>(v >> 8);
  loop_len[1] = static_cast<uint8_t>(v);
  return q - out;
}

size_t nit_payload(uint8_t* out, int transport_stream_id, int original_network_id, int service_type,
                   const uint8_t* network_name, const service_info& service) {
  uint8_t* q = out;
  put16(q, 0xf000 | (network_name[0] + 2));
  *q++ = 0x40;  // network_name_descriptor; the DVB string's length byte is its length
  std::memcpy(q, network_name, network_name[0] + 1);
  q += network_name[0] + 1;
  uint8_t* loop_len = q;
  q += 2;
  put16(q, transport_stream_id);
  put16(q, original_network_id);
  uint8_t* desc_len = q;
  q += 2;
  *q++ = 0x41;  // service_list_descriptor
  *q++ = 3;
  put16(q, service.sid);
  *q++ = static_cast<uint8_t>(service_type);
  // Both lengths are known only now: 5 for the descriptor and 11 for the whole loop, written as
  // 0xf005 and 0xf00b.
  uint8_t* p = desc_len;
  put16(p, 0xf000 | static_cast<int>(q - (desc_len + 2)));
  p = loop_len;
  put16(p, 0xf000 | static_cast<int>(q - (loop_len + 2)));
  return q - out;
}

uint16_t modified_julian_date(int year, int month, int day) {
  const int y = year - 1900;
  // January and February count as months 13 and 14 of the year before, which puts the leap day
  // last. For 2000-01-01: 14956 + 1 + 36159 + 428 = 51544.
  const int l = (month == 1 || month == 2) ? 1 : 0;
  const int mjd = 14956 + day + static_cast<int>((y - l) * 365.25) + static_cast<int>((month + 1 + l * 12) * 30.6001);
  return static_cast<uint16_t>(mjd);
}

// Takes 0 to 99, one decimal digit per nibble: 59 becomes 0x59.
static uint8_t bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | v % 10); }

void build_tdt_section(uint8_t out[12], const std::tm& t) {
  // Differs from EN 300 468 on purpose: section_syntax_indicator 1, length 9
  // and a CRC, as the receivers of this box's streams expect.
  const uint16_t mjd = modified_julian_date(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  out[0] = 0x70;
  out[1] = 0xb0;
  out[2] = 9;
  out[3] = static_cast<uint8_t>(mjd >> 8);
  out[4] = static_cast<uint8_t>(mjd);
  out[5] = bcd(t.tm_hour);
  out[6] = bcd(t.tm_min);
  out[7] = bcd(t.tm_sec);
  put_crc(out, 12);
}

std::tm tdt_local_time(int64_t seconds, int time_zone_hours) {
  // The offset is added before the split into fields, so a shift past midnight also moves the
  // date.
  const time_t t = static_cast<time_t>(seconds + static_cast<int64_t>(time_zone_hours) * 3600);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

}  // namespace mpegts
