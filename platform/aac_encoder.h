// The platform AAC encoder library: a configuration record passed by address
// and four calls. The box links the SoC vendor's library; host mode answers
// the same calls with libavcodec's AAC encoder. Every encoded frame carries a
// 7-byte ADTS header without CRC (transport format 't', crc 0).
#pragma once
#include <cstddef>
#include <cstdint>

struct aacenc_config {
  uint32_t sample_rate;        // 0
  int32_t src_numCh;           // 4
  uint32_t bitRate;            // 8
  uint32_t quantizerQuality;   // 12
  uint32_t tns;                // 16
  uint32_t crc;                // 20
  uint32_t pns;                // 24
  char ffType;                 // 28
  int32_t encMode;             // 32
  uint8_t perceptual_mode;     // 36
  int32_t reserved_40;         // 40
  uint8_t* codec_lib_mem_adr;  // 48
  int32_t codec_lib_mem_size;  // 56
  uint8_t reserved_60[20];
  uint8_t* enc_wptr;           // 80: output of one frame
  uint8_t* enc_rptr;           // 88: one frame of interleaved 16-bit stereo
  uint32_t ErrorStatus;        // 96: 0 = success
  uint32_t sample_rate_copy;   // 100
  uint32_t nBitsInRawDataBlock;  // 104: output size in bits
  uint8_t reserved_108[140];
};
static_assert(sizeof(void*) != 8 || sizeof(aacenc_config) == 248, "the library's record is 248 bytes");
static_assert(sizeof(void*) != 8 || offsetof(aacenc_config, enc_rptr) == 88, "input pointer at 88");
static_assert(sizeof(void*) != 8 || offsetof(aacenc_config, nBitsInRawDataBlock) == 104, "output bits at 104");

// Largest output of one aacenc_encode call.
constexpr size_t aacenc_max_output = 16384;

// Memory the library needs for this configuration; negative when refused.
int aacenc_get_mem_size(int channels, uint32_t sample_rate, uint32_t bit_rate, int encode_mode);
// Both report through the record's ErrorStatus (0 = success).
void aacenc_setup(aacenc_config* config);
void aacenc_open(aacenc_config* config);
// One frame from enc_rptr to enc_wptr; sets ErrorStatus and nBitsInRawDataBlock.
void aacenc_encode(aacenc_config* config);
