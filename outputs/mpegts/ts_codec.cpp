// Codec facts the TS muxer needs, kept free of libavformat.
#include "outputs/mpegts/ts_codec.h"

#include <cstring>

#include "core/codec/nal_scan.h"

namespace mpegts {

// Answers questions about raw codec bytes on the muxer's behalf: what precedes the first picture,
// what an AC-3 header holds, how long an Opus packet lasts, whether a text is strict UTF-8. Both
// access unit scans use one NAL walker and differ in the callback that tells it when to stop. The
// parsed AC-3 header is the input of the component type function, which does not test ok itself,
// so its caller must. Each function reads its arguments and keeps nothing between calls.
bool has_annexb_start(const uint8_t* d, size_t n) {
  if (n < 5) return false;
  return (d[0] == 0 && d[1] == 0 && d[2] == 1) || (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

// Calls visit(type) for each NAL unit from the start until it returns false.
template <class Next, class Visit>
static void for_each_nal(const uint8_t* d, size_t n, Next next, Visit visit) {
  const uint8_t* end = d + n;
  const uint8_t* p = d;
  uint8_t type = 0;
  while (p < end && (p = next(p, static_cast<size_t>(end - p), &type)) != nullptr) {
    if (!visit(type)) return;
    // Steps over the start code and one more byte, so the next search cannot find the same unit
    // again. Should that reach the end, the loop's first test stops it before a size is computed.
    p += start_code_length(p, static_cast<size_t>(end - p)) + 1;
  }
}

au_scan scan_h264_access_unit(const uint8_t* d, size_t n) {
  au_scan r;
  for_each_nal(d, n, next_h264_nal, [&r](uint8_t type) {
    if (type == nal_type::h264_sps) r.has_parameter_set = true;
    if (type == nal_type::h264_aud) r.has_aud = true;
    if (type == 1 || type == nal_type::h264_idr) {
      r.first_picture_is_irap = type == nal_type::h264_idr;
      return false;
    }
    return true;
  });
  return r;
}

au_scan scan_h265_access_unit(const uint8_t* d, size_t n) {
  au_scan r;
  for_each_nal(d, n, next_h265_nal, [&r](uint8_t type) {
    // Stopping here leaves the other two fields at false even if a VPS or IRAP slice follows; the
    // muxer reads them just when has_aud is false.
    if (type == nal_type::h265_aud) {
      r.has_aud = true;
      return false;
    }
    if (type == nal_type::h265_vps) r.has_parameter_set = true;
    if (type < 32) {  // a picture's slice
      r.first_picture_is_irap = type >= 16 && type <= 23;
      return false;
    }
    return true;
  });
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
    // With acmod 2 neither mix level is present, so bit is 51: d[6] and d[7] form 16 bits, shifted
    // right by 14 - 3 = 11. The last byte touched is d[7], hence the minimum of 8 above.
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
  // For example acmod 2, bsmod 0 and dsurmod 0 give channels 2 and full 1, so 0x42.
  return static_cast<uint8_t>(full << 6 | (service & 7) << 3 | (channels & 7));
}

int opus_packet_samples(const uint8_t* d, size_t n, bool* too_long) {
  if (too_long) *too_long = false;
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
  // A first byte of 0xfc means one frame of entry 31, so 960 samples or 20 ms. A frame count of 0
  // yields 0 without setting too_long.
  const int samples = frames * frame_samples[d[0] >> 3];
  if (samples <= 5760) return samples;
  if (too_long) *too_long = true;
  return 0;
}

bool utf8_valid(const char* text, bool* has_multibyte) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  bool multi = false;
  while (*p) {
    const uint8_t c = *p;
    int extra;
    uint32_t cp;
    if (c < 0x80) { ++p; continue; }
    // 0xc0 and 0xc1 are refused because they could encode nothing but overlong ASCII.
    if (c >= 0xc2 && c <= 0xdf) { extra = 1; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { extra = 2; cp = c & 0x0f; }
    else if (c >= 0xf0 && c <= 0xf4) { extra = 3; cp = c & 0x07; }
    else return false;
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      // The terminating NUL fails this test too, so a sequence cut short never reads beyond the
      // text.
      if ((*p & 0xc0) != 0x80) return false;
      cp = cp << 6 | (*p & 0x3f);
    }
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    multi = true;
  }
  // Written on success alone; after a false result the caller's variable is unchanged.
  if (has_multibyte) *has_multibyte = multi;
  return true;
}

}  // namespace mpegts
