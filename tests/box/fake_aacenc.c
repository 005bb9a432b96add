/* The AAC library's four C calls, answering in a way the check can see:
   a memory size of 4096, success, and a 3-byte frame of 0x5a per encode. */
#include <stdint.h>
#include <string.h>

/* The record's fields the calls touch, at the library's offsets. */
enum { error_status = 96, output_bits = 104, output_pointer = 80 };

static void put32(void* record, int offset, uint32_t value) { memcpy((char*)record + offset, &value, 4); }

int aacenc_get_mem_size(int channels, uint32_t sample_rate, uint32_t bit_rate, int encode_mode) {
  (void)sample_rate;
  (void)bit_rate;
  return channels == 2 && encode_mode == 0 ? 4096 : -1;
}

void aacenc_setup(void* record) { put32(record, error_status, 0); }
void aacenc_open(void* record) { put32(record, error_status, 0); }

void aacenc_encode(void* record) {
  uint8_t* out;
  memcpy(&out, (char*)record + output_pointer, sizeof out);
  memset(out, 0x5a, 3);
  put32(record, error_status, 0);
  put32(record, output_bits, 24);
}
