// Cutting the parameter sets off the front of a key picture.
#include "core/codec/parameter_sets.h"

#include "core/codec/nal_scan.h"

bool find_parameter_set_block(int codec, const uint8_t* data, size_t length, size_t& offset, size_t& size) {
  bool h264 = codec == codec_id_h264;
  uint8_t first_set = h264 ? nal_type::h264_sps : nal_type::h265_vps;
  uint8_t sei = h264 ? nal_type::h264_sei : nal_type::h265_prefix_sei;
  const uint8_t* end = data + length;
  const uint8_t* pos = data;
  const uint8_t* set = nullptr;
  for (;;) {
    uint8_t type = 0;
    const uint8_t* p = h264 ? next_h264_nal(pos, size_t(end - pos), &type) : next_h265_nal(pos, size_t(end - pos), &type);
    if (!p) return false;
    if (type == sei) {
      if (!set) return false;
      offset = size_t(set - data);
      size = size_t(p - set);
      return true;
    }
    if (type == first_set) set = p;
    // Go on 3 bytes past the start of the code just found.
    pos = p + 3;
    if (pos >= end) return false;
  }
}
