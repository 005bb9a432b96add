// NAL unit search and AudioSpecificConfig for the output slots.
#include "outputs/muxer_slot_codec.h"

#include "outputs/muxer_params.h"

#include <cstring>

namespace {

// The first four-byte start code at or after `from` with at least two bytes
// behind it, or `length`. The 01 bytes are looked for with memchr: a key
// picture is scanned whole for the end of its first slice.
size_t next_start_code(const uint8_t* d, size_t from, size_t length) {
  if (length < 6) return length;
  const size_t last = length - 6;  // the last place a counted code may start
  size_t i = from;
  while (i <= last) {
    const void* one = std::memchr(d + i + 3, 1, last - i + 1);
    if (!one) return length;
    size_t k = size_t(static_cast<const uint8_t*>(one) - d);
    if (d[k - 1] == 0 && d[k - 2] == 0 && d[k - 3] == 0) return k - 3;
    i = k - 2;  // a later code has its 01 after this one
  }
  return length;
}

int sampling_index(int rate) {
  static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  for (int i = 0; i < 13; ++i)
    if (rates[i] == rate) return i;
  return 0;
}

}  // namespace

int find_nal_unit(int codec, const uint8_t* data, size_t length, int wanted, int& offset, int& size) {
  if (!data || offset < 0 || length < 6 || size_t(offset) > length - 6) return -1;
  for (size_t i = next_start_code(data, size_t(offset), length); i < length;
       i = next_start_code(data, i + 4, length)) {
    uint8_t b = data[i + 4];
    int type = codec == codec_id_h265 ? (b >> 1) & 0x3F : b & 0x1F;
    if (type != wanted) continue;
    size_t end = next_start_code(data, i + 4, length);
    offset = int(i);
    size = int(end - i);
    return wanted;
  }
  return -1;
}

void make_aac_config(int audio_codec, int sample_rate, int channels, uint8_t out[2]) {
  int index = sampling_index(audio_codec == 1 || audio_codec == 2 ? sample_rate / 2 : sample_rate);
  int configuration = audio_codec == 2 ? 1 : channels;
  out[0] = uint8_t(0x10 | (index >> 1));
  out[1] = uint8_t(((index & 1) << 7) | (configuration << 3));
}
