// NAL unit search and AudioSpecificConfig for the output slots.
#include "outputs/muxer_slot_codec.h"

#include "outputs/muxer_params.h"

namespace {

bool start_code_at(const uint8_t* d, size_t i) { return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1; }

int sampling_index(int rate) {
  static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  for (int i = 0; i < 13; ++i)
    if (rates[i] == rate) return i;
  return 0;
}

}  // namespace

int find_nal_unit(int codec, const uint8_t* data, size_t length, int wanted, int& offset, int& size) {
  if (!data || offset < 0 || length < 6 || size_t(offset) > length - 6) return -1;
  for (size_t i = size_t(offset); i + 5 < length; ++i) {
    if (!start_code_at(data, i)) continue;
    uint8_t b = data[i + 4];
    int type = codec == video_codec_h265 ? (b >> 1) & 0x3F : b & 0x1F;
    if (type != wanted) {
      i += 3;
      continue;
    }
    size_t end = length;
    for (size_t j = i + 4; j + 5 < length; ++j)
      if (start_code_at(data, j)) {
        end = j;
        break;
      }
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
