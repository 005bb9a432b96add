// The video driver port: /dev/iav requests by code and request block.
//
// Callers build the request blocks byte for byte at the offsets below and hand
// them over unchanged; on the board they go to the driver's ioctl, in host mode
// to the in-process emulator, which reads them at the same offsets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

// Request codes.
constexpr uint32_t IAV_IOC_GET_IAV_STATE = 0x80045600;
constexpr uint32_t IAV_IOC_QUERY_INFO = 0xc0085606;
constexpr uint32_t IAV_IOC_STOP_ENCODE = 0x40045613;
constexpr uint32_t IAV_IOC_GET_SYSTEM_RESOURCE = 0xc0015615;
constexpr uint32_t IAV_IOC_QUERY_DESC = 0xc0085617;
constexpr uint32_t IAV_IOC_QUERY_MEMBLOCK = 0xc0085618;
constexpr uint32_t IAV_IOC_SET_RAW_ENCODE = 0x4008561a;
constexpr uint32_t IAV_IOC_WAIT_RAW_ENCODE = 0x4001561a;
constexpr uint32_t IAV_IOC_QUERY_STREAM_CFG = 0xc0085630;
constexpr uint32_t IAV_IOC_SET_OVERLAY_INSERT = 0x40085635;
constexpr uint32_t IAV_IOC_RELEASE_FRAMEDESC = 0xc0085639;
constexpr uint32_t IAV_IOC_FLUSH_FRAMEDESC = 0xc0025639;

// Memory partitions of IAV_IOC_QUERY_MEMBLOCK.
constexpr uint32_t IAV_PART_BSB = 1;
constexpr uint32_t IAV_PART_USR = 2;
constexpr uint32_t IAV_PART_OVERLAY = 4;

// Driver states of IAV_IOC_GET_IAV_STATE.
constexpr uint32_t iav_state_idle = 0;
constexpr uint32_t iav_state_preview = 1;
constexpr uint32_t iav_state_encoding = 2;

// Stream states of the stream-info query.
constexpr uint32_t iav_stream_idle = 0;
constexpr uint32_t iav_stream_ready = 1;
constexpr uint32_t iav_stream_encoding = 2;

// Items of IAV_IOC_QUERY_INFO.
constexpr uint32_t iav_info_stream = 3;
constexpr uint32_t iav_info_buffer = 8;

// Stream-configuration items that report the frame-start selector.
constexpr uint32_t iav_stream_cfg_h264_slice = 0x100a;
constexpr uint32_t iav_stream_cfg_h265_slice = 0x300a;

// Stream types of a frame descriptor.
constexpr uint32_t iav_stream_type_h264 = 1;
constexpr uint32_t iav_stream_type_mjpeg = 2;
constexpr uint32_t iav_stream_type_h265 = 3;

// Which piece of a picture starts it, by the stream's slice selector (0: the
// first slice of the first tile; 255: the last slice of the last tile; n:
// slice n - 1). tiles: tile id in bits 0-1, tile count in bits 2-3.
inline bool iav_piece_starts_picture(uint32_t type, uint8_t selector, uint8_t slice_id, uint8_t slice_num,
                                     uint8_t tiles) {
  uint8_t tile_id = tiles & 0x3, tile_num = (tiles >> 2) & 0x3;
  if (type == iav_stream_type_mjpeg) return true;
  if (type != iav_stream_type_h264 && type != iav_stream_type_h265) return slice_id == 0 && tile_id == 0;
  if (selector == 0) return slice_id == 0 && tile_id == 0;
  if (selector == 255) return tile_id == uint8_t(tile_num - 1) && slice_id == uint8_t(slice_num - 1);
  return slice_id == uint8_t(selector - 1);
}

// Block sizes and offsets (bytes from the start of the block).
namespace iav_block {
constexpr size_t memblock_size = 592;
constexpr size_t memblock_query = 0, memblock_id = 8, memblock_addr = 16, memblock_length = 24;

constexpr size_t info_size = 112;
constexpr size_t info_item = 0;
constexpr size_t info_drop_count = 8, info_dual_bsb = 20;  // buffer info
constexpr size_t info_stream_id = 8, info_stream_state = 12;  // stream info

constexpr size_t desc_size = 1648;
constexpr size_t desc_query = 0, desc_want_stream = 8, desc_wait_ms = 12;
// The frame descriptor starts at offset 8 of the block; release takes its address.
constexpr size_t desc_frame = 8;
constexpr size_t desc_stream_id = 8, desc_stream_type = 16, desc_flags = 20, desc_frame_num = 24,
                 desc_size_field = 32, desc_slice_id = 36, desc_slice_num = 37, desc_tiles = 38,
                 desc_pts = 40, desc_offset = 72;
constexpr uint32_t desc_flag_pic_type_mask = 0x7;
constexpr uint32_t desc_flag_no_data = 0x8;

constexpr size_t stream_cfg_size = 16;
constexpr size_t stream_cfg_id = 0, stream_cfg_item = 4, stream_cfg_selector = 9;

constexpr size_t resource_size = 2520;
constexpr size_t resource_query = 0, resource_flags = 12;
constexpr uint32_t resource_raw_encode_bits = 0x0800c000;

constexpr size_t raw_encode_size = 64;
constexpr size_t raw_encode_type = 0, raw_encode_bytes = 4, raw_encode_pitch = 16, raw_encode_format = 22,
                 raw_encode_base = 24, raw_encode_offset = 32;

constexpr size_t overlay_stream_id = 0, overlay_flags = 4;
}  // namespace iav_block

// Little-endian field access inside a request block.
inline void put_u8(void* block, size_t off, uint8_t v) { static_cast<uint8_t*>(block)[off] = v; }
inline void put_u16(void* block, size_t off, uint16_t v) {
  uint8_t* p = static_cast<uint8_t*>(block) + off;
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_u32(void* block, size_t off, uint32_t v) {
  uint8_t* p = static_cast<uint8_t*>(block) + off;
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put_u64(void* block, size_t off, uint64_t v) {
  uint8_t* p = static_cast<uint8_t*>(block) + off;
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint8_t get_u8(const void* block, size_t off) { return static_cast<const uint8_t*>(block)[off]; }
inline uint16_t get_u16(const void* block, size_t off) {
  const uint8_t* p = static_cast<const uint8_t*>(block) + off;
  return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t get_u32(const void* block, size_t off) {
  const uint8_t* p = static_cast<const uint8_t*>(block) + off;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get_u64(const void* block, size_t off) {
  const uint8_t* p = static_cast<const uint8_t*>(block) + off;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Opens a driver node ("/dev/iav", "/dev/ucode") read-write; -1 with errno on
// failure. In host mode the emulator answers; no file is opened.
int iav_open(const char* node);
int iav_close(int fd);
// Sends a request whose argument is a pointer to a block (or to a uint32).
// 0 on success, -1 with errno set.
int iav_request(int fd, uint32_t code, void* block);
// Sends a request whose argument is a plain value (stop mask, flush, wait).
int iav_request_value(int fd, uint32_t code, unsigned long value);
// Maps a partition at the physical address the memblock query returned.
// MAP_FAILED (with errno) on failure.
void* iav_map(int fd, size_t length, bool writable, uint64_t phys_addr);
int iav_unmap(void* addr, size_t length);

// The image-tuning library's one call, with an open /dev/iav descriptor.
int create_img_flow(int iav_fd);

// Brings the video platform up once per process: nothing on the board; in host
// mode the emulator registers its command rules and opens its control socket.
void video_platform_start();
// The end of the process: in host mode the control socket's thread ends and is
// joined, and an emulated reboot still waiting never comes back; nothing on
// the board.
void video_platform_stop();

}  // namespace platform
