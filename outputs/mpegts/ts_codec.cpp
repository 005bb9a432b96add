// Codec facts the TS muxer needs, kept free of libavformat.
#include "outputs/mpegts/ts_codec.h"

#include <cstring>

namespace mpegts {

bool has_annexb_start(const uint8_t* d, size_t n) {
  if (n < 5) return false;
  return (d[0] == 0 && d[1] == 0 && d[2] == 1) || (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

// Returns the offset of the NAL header byte after the next 00 00 01 at or
// after `from`, or n when there is none.
static size_t next_nal(const uint8_t* d, size_t n, size_t from) {
  size_t i = from;
  while (i + 3 <= n) {
    const void* z = std::memchr(d + i, 0, n - i);
    if (!z) return n;
    i = static_cast<const uint8_t*>(z) - d;
    if (i + 3 > n) return n;
    if (d[i + 1] == 0 && d[i + 2] == 1) return i + 3 < n ? i + 3 : n;
    ++i;
  }
  return n;
}

au_scan scan_h264_access_unit(const uint8_t* d, size_t n) {
  au_scan r;
  for (size_t p = next_nal(d, n, 0); p < n; p = next_nal(d, n, p + 1)) {
    const int type = d[p] & 0x1f;
    if (type == 7) r.has_parameter_set = true;
    if (type == 9) r.has_aud = true;
    if (type == 1 || type == 5) {
      r.first_picture_is_irap = type == 5;
      break;
    }
  }
  return r;
}

au_scan scan_h265_access_unit(const uint8_t* d, size_t n) {
  au_scan r;
  for (size_t p = next_nal(d, n, 0); p < n; p = next_nal(d, n, p + 1)) {
    const int type = (d[p] >> 1) & 0x3f;
    if (type == 35) {
      r.has_aud = true;
      break;
    }
    if (type == 32) r.has_parameter_set = true;
    if (type < 32) {
      r.first_picture_is_irap = type >= 16 && type <= 23;
      break;
    }
  }
  return r;
}

ac3_header parse_ac3_header(const uint8_t* d, size_t n) {
  ac3_header h;
  if (n < 8 || d[0] != 0x0b || d[1] != 0x77) return h;
  const int fscod = d[4] >> 6;
  const int frmsizecod = d[4] & 0x3f;
  h.bsid = d[5] >> 3;
  // bsid above 10 is E-AC-3, whose header is laid out differently.
  if (fscod == 3 || frmsizecod > 37 || h.bsid > 10) return h;
  h.bsmod = d[5] & 7;
  h.acmod = d[6] >> 5;
  int bit = 6 * 8 + 3;
  if ((h.acmod & 1) && h.acmod != 1) bit += 2;  // cmixlev
  if (h.acmod & 4) bit += 2;                    // surmixlev
  if (h.acmod == 2) {
    const int v = (d[bit / 8] << 8 | d[bit / 8 + 1]) >> (14 - bit % 8);
    h.dsurmod = v & 3;
  }
  h.ok = true;
  return h;
}

uint8_t ac3_component_type(const ac3_header& h) {
  int channels;
  switch (h.acmod) {
    case 0: channels = 1; break;                         // dual mono
    case 1: channels = 0; break;                         // mono
    case 2: channels = h.dsurmod == 2 ? 3 : 2; break;    // stereo, Dolby Surround
    default: channels = 4; break;                        // multichannel
  }
  const int service = h.bsmod;
  const int full = (service == 1 || service == 4 || (service == 7 && channels == 0)) ? 0 : 1;
  return static_cast<uint8_t>(full << 6 | (service & 7) << 3 | (channels & 7));
}

int opus_packet_samples(const uint8_t* d, size_t n) {
  static const int frame_samples[32] = {
      480, 960, 1920, 2880, 480, 960, 1920, 2880, 480, 960, 1920, 2880,  // SILK
      480, 960, 480, 960,                                                // hybrid
      120, 240, 480, 960, 120, 240, 480, 960, 120, 240, 480, 960, 120, 240, 480, 960};  // CELT
  if (n < 1) return 0;
  int frames;
  switch (d[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
      if (n < 2) return 0;
      frames = d[1] & 63;
      break;
  }
  const int samples = frames * frame_samples[d[0] >> 3];
  return samples > 5760 ? 0 : samples;
}

bool utf8_valid(const char* text, bool* has_multibyte) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  bool multi = false;
  while (*p) {
    const uint8_t c = *p;
    int extra;
    uint32_t cp;
    if (c < 0x80) { ++p; continue; }
    if (c >= 0xc2 && c <= 0xdf) { extra = 1; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { extra = 2; cp = c & 0x0f; }
    else if (c >= 0xf0 && c <= 0xf4) { extra = 3; cp = c & 0x07; }
    else return false;
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xc0) != 0x80) return false;
      cp = cp << 6 | (*p & 0x3f);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    multi = true;
  }
  if (has_multibyte) *has_multibyte = multi;
  return true;
}

}  // namespace mpegts
