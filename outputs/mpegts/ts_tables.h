// PSI/SI sections of the TS muxer (PAT, PMT, SDT, NIT, the time-and-date
// table), their CRC and their cutting into 188-byte packets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace mpegts {

constexpr int ts_packet_size = 188;
constexpr int max_section_size = 1024;
constexpr int pat_pid = 0x0000;
constexpr int nit_pid = 0x0010;
constexpr int sdt_pid = 0x0011;
constexpr int tdt_pid = 0x0014;

// Bits of "mpegts_flags".
enum : int {
  flag_resend_headers = 0x01,
  flag_latm = 0x02,
  flag_pat_pmt_at_frames = 0x04,
  flag_system_b = 0x08,
  flag_initial_discontinuity = 0x10,
  flag_nit = 0x20,
};

// One table's packet stream: its PID and continuity counter.
struct ts_section {
  int pid = 0;
  int cc = 15;  // incremented before each packet, so the first one carries 0
  bool discontinuity = false;
};

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial all ones, no reflection).
uint32_t section_crc(const uint8_t* data, size_t size);

// Wraps a payload in a long-form section with its CRC: returns the section's
// length, or 0 when it would exceed 1024 bytes. `out` holds 1024 bytes.
size_t build_long_section(uint8_t* out, int table_id, int id, int version, const uint8_t* payload, size_t size);

// Cuts a section (CRC already in place) into packets; `emit` receives each
// 188-byte packet.
template <class Emit>
void packetize_section(ts_section& sec, const uint8_t* data, size_t size, Emit&& emit) {
  uint8_t pkt[ts_packet_size];
  const uint8_t* p = data;
  while (size > 0) {
    const bool first = p == data;
    uint8_t* q = pkt;
    *q++ = 0x47;
    *q++ = static_cast<uint8_t>((sec.pid >> 8) | (first ? 0x40 : 0));
    *q++ = static_cast<uint8_t>(sec.pid);
    sec.cc = (sec.cc + 1) & 15;
    *q++ = static_cast<uint8_t>(0x10 | sec.cc);
    if (sec.discontinuity) {
      q[-1] |= 0x20;
      *q++ = 1;
      *q++ = 0x80;
      sec.discontinuity = false;
    }
    if (first) *q++ = 0;  // pointer_field
    size_t n = ts_packet_size - (q - pkt);
    if (n > size) n = size;
    for (size_t i = 0; i < n; ++i) q[i] = p[i];
    q += n;
    while (q < pkt + ts_packet_size) *q++ = 0xff;
    emit(pkt);
    p += n;
    size -= n;
  }
}

// A DVB text (EN 300 468 annex A) as length byte + bytes: UTF-8 with
// character table 0x15 when the text has non-ASCII characters, else as is.
// `out` holds 256 bytes; returns false when the text is too long.
bool encode_dvb_string(uint8_t* out, const char* text);

struct service_info {
  int sid = 1;
  int pmt_pid = 0x1000;
  int pcr_pid = 0x1fff;
  uint8_t provider[256] = {0};  // encoded DVB strings
  uint8_t name[256] = {0};
};

struct es_info {
  int stream_type = 0;
  int pid = 0;
  uint8_t descriptors[32] = {0};
  int descriptors_size = 0;
};

// Section payloads (what follows last_section_number); each returns its size.
size_t pat_payload(uint8_t* out, const service_info& service, bool with_nit);
// Writes as many streams as fit; *fitted receives their number. The program
// descriptors (M2TS mode only) are optional.
size_t pmt_payload(uint8_t* out, const service_info& service, const es_info* streams, int count, int* fitted,
                   const uint8_t* program_info = nullptr, int program_info_size = 0);
size_t sdt_payload(uint8_t* out, int original_network_id, int service_type, const service_info& service);
size_t nit_payload(uint8_t* out, int transport_stream_id, int original_network_id, int service_type,
                   const uint8_t* network_name, const service_info& service);

// EN 300 468 annex C: Modified Julian Date of a calendar date.
uint16_t modified_julian_date(int year, int month, int day);

// The 12-byte time-and-date section (with its CRC) for a broken-down time.
void build_tdt_section(uint8_t out[12], const std::tm& t);

// Broken-down time the table carries: `seconds` since the epoch shifted by
// `time_zone_hours`, through the local-time conversion.
std::tm tdt_local_time(int64_t seconds, int time_zone_hours);

// Sending the table is switched on by time_zone values from -12 to 12.
inline bool tdt_enabled(int time_zone_hours) { return time_zone_hours >= -12 && time_zone_hours <= 12; }

}  // namespace mpegts
