// Key-frame gate over RTP payloads of H.264 (RFC 6184) and H.265 (RFC 7798).
#include "servers/rtsp/key_frame_gate.h"

#include "core/codec/nal_scan.h"

namespace {

// RTP payload types that are not NAL units: aggregation and fragmentation.
constexpr int h264_stap_a = 24;
constexpr int h264_fu_a = 28;
constexpr int h265_ap = 48;
constexpr int h265_fu = 49;
constexpr int h264_sps = nal_type::h264_sps;
constexpr int h265_vps = nal_type::h265_vps;

int h264_type(uint8_t b) { return h264_nal_unit_type(b); }
int h265_type(uint8_t b) { return h265_nal_unit_type(b); }

// Walks the units of an aggregation packet: header_size bytes of payload
// header, then (16-bit size, NAL unit) pairs.
template <typename type_of>
bool aggregate_holds(const uint8_t* p, size_t n, size_t header_size, int wanted, type_of type) {
  size_t pos = header_size;
  // At least one byte must follow the 16-bit size, so the unit's type byte can be read.
  while (pos + 2 < n) {
    size_t unit = (static_cast<size_t>(p[pos]) << 8) | p[pos + 1];
    pos += 2;
    // An empty unit or one that runs past the packet ends the walk; units before it have already
    // been compared.
    if (unit == 0 || pos + unit > n) return false;
    if (type(p[pos]) == wanted) return true;
    pos += unit;
  }
  return false;
}

bool h264_opens(const uint8_t* p, size_t n) {
  if (n < 1) return false;
  int type = h264_type(p[0]);
  if (type == h264_sps) return true;
  if (type == h264_stap_a) return aggregate_holds(p, n, 1, h264_sps, h264_type);
  // The second byte is the FU header: its top bit marks the first fragment, its low bits carry the
  // type of the split unit. 0x87 is the start of an SPS (type 7).
  if (type == h264_fu_a) return n >= 2 && (p[1] & 0x80) != 0 && h264_type(p[1]) == h264_sps;
  return false;
}

bool h265_opens(const uint8_t* p, size_t n) {
  if (n < 2) return false;
  int type = h265_type(p[0]);
  if (type == h265_vps) return true;
  if (type == h265_ap) return aggregate_holds(p, n, 2, h265_vps, h265_type);
  // The type sits in the low six bits here, not one bit up as in the payload header, so h265_type
  // does not fit. 0xa0 is a start with type 32, a VPS.
  if (type == h265_fu) return n >= 3 && (p[2] & 0x80) != 0 && (p[2] & 0x3f) == h265_vps;
  return false;
}

}  // namespace

bool rtp_payload(const uint8_t* packet, size_t length, const uint8_t*& payload, size_t& payload_length) {
  if (length < 12) return false;
  // The low four bits count the CSRCs, four bytes each: a first byte of 0x82 puts pos at 20.
  size_t pos = 12 + 4 * static_cast<size_t>(packet[0] & 0x0f);
  if ((packet[0] & 0x10) != 0) {
    if (length < pos + 4) return false;
    // The extension's length counts 32-bit words after its own four-byte header, so a length of 1
    // moves pos by 8.
    pos += 4 + 4 * ((static_cast<size_t>(packet[pos + 2]) << 8) | packet[pos + 3]);
  }
  if (pos > length) return false;
  size_t end = length;
  if ((packet[0] & 0x20) != 0) {
    // Padding: the last byte counts the padding bytes.
    size_t pad = packet[length - 1];
    // Keeps end from falling below pos, which would wrap the unsigned payload length.
    if (pad > end - pos) return false;
    end -= pad;
  }
  payload = packet + pos;
  payload_length = end - pos;
  return true;
}

bool rtp_opens_picture(int codec, const uint8_t* packet, size_t length) {
  if (codec != codec_id_h264 && codec != codec_id_h265) return true;
  const uint8_t* p = nullptr;
  size_t n = 0;
  // Waiting sessions stay behind the gate on a malformed packet.
  if (!rtp_payload(packet, length, p, n)) return false;
  return codec == codec_id_h264 ? h264_opens(p, n) : h265_opens(p, n);
}

bool rtp_leads_picture(int codec, const uint8_t* packet, size_t length) {
  // With no lead units known for other codecs, forward() flushes at every marker.
  if (codec != codec_id_h264 && codec != codec_id_h265) return false;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (!rtp_payload(packet, length, p, n) || n < 2) return false;
  if (codec == codec_id_h264) {
    int type = h264_type(p[0]);
    return type == nal_type::h264_sps || type == nal_type::h264_pps || type == nal_type::h264_sei ||
           type == nal_type::h264_aud;
  }
  int type = h265_type(p[0]);
  return type == nal_type::h265_vps || type == nal_type::h265_sps || type == nal_type::h265_pps ||
         type == nal_type::h265_prefix_sei || type == nal_type::h265_aud;
}
