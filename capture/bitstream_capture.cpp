// Bitstream capture: descriptors from the driver, pieces read in place from
// the doubled bitstream-buffer mapping, pictures joined and routed.
#include "capture/bitstream_capture.h"

#include "capture/capture_control.h"
#include "capture/cycle_steps.h"
#include "capture/frame_assembler.h"
#include "capture/frame_router.h"
#include "capture/no_signal.h"
#include "core/codec/nal_scan.h"
#include "core/codec/parameter_sets.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/iav.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>

using namespace platform;
namespace ib = platform::iav_block;

namespace {

// Pulls encoded pieces from the IAV driver and hands them to the frame assembler until the cycle
// ends. capture_encoded_streams opens the device, maps the bitstream buffer and then calls
// write_stream over and over. Each write_stream call fetches one descriptor, works out whether its
// piece starts a picture and of what kind, passes the bytes to assemble_frame and gives the
// descriptor back. The pieces are read straight from the mapping, so a descriptor must be released
// only after its bytes have been used.
bool any_stream_encoding(int fd) {
  int encoding = 0;
  for (uint32_t id = 0; id <= 12; ++id) {
    uint8_t block[ib::info_size] = {};
    put_u32(block, ib::info_item, iav_info_stream);
    put_u32(block, ib::info_stream_id, id);
    // One failed query decides the answer for every stream: the result is false even if an earlier
    // id was already counted as encoding.
    if (iav_request(fd, IAV_IOC_QUERY_INFO, block) < 0) {
      std::perror("IAV_IOC_QUERY_INFO");
      return false;
    }
    if (get_u32(block, ib::info_stream_state) == iav_stream_encoding) ++encoding;
  }
  return encoding > 0;
}

// Which piece starts a picture; the selector comes from the driver's stream
// configuration (0: the first slice of the first tile; 255: the last slice of
// the last tile; n: slice n - 1).
bool is_frame_start(int fd, uint32_t stream_id, uint32_t type, uint8_t slice_id, uint8_t slice_num, uint8_t tiles) {
  // Only H.264 and H.265 have a selector to ask the driver for; the other types are judged with
  // selector 0 and cost no query.
  if (type != iav_stream_type_h264 && type != iav_stream_type_h265)
    return iav_piece_starts_picture(type, 0, slice_id, slice_num, tiles);
  uint8_t block[ib::stream_cfg_size] = {};
  put_u32(block, ib::stream_cfg_id, stream_id);
  put_u32(block, ib::stream_cfg_item,
          type == iav_stream_type_h264 ? iav_stream_cfg_h264_slice : iav_stream_cfg_h265_slice);
  iav_request(fd, IAV_IOC_QUERY_STREAM_CFG, block);  // a failed query leaves the selector 0
  return iav_piece_starts_picture(type, get_u8(block, ib::stream_cfg_selector), slice_id, slice_num, tiles);
}

}  // namespace

int write_stream(capture_context& ctx) {
  // With no stream encoding this returns at once, without the descriptor wait, so the pause
  // between attempts comes from the caller's 100 ms sleep.
  if (!any_stream_encoding(ctx.fd)) return -1;

  static uint8_t block[ib::desc_size];
  // The block is static and still holds the previous descriptor, so it is cleared before each
  // query.
  std::memset(block, 0, sizeof block);
  put_u32(block, ib::desc_query, 0);
  put_u32(block, ib::desc_want_stream, 0xffffffffu);
  put_u32(block, ib::desc_wait_ms, 1000);
  if (iav_request(ctx.fd, IAV_IOC_QUERY_DESC, block) < 0) {
    // EAGAIN is left out of the log but still returns -1, so the caller sleeps before the next
    // try.
    if (errno != EAGAIN) log_error("IAV_IOC_QUERY_DESC");
    return -1;
  }
  uint32_t stream = get_u32(block, ib::desc_stream_id);
  uint32_t type = get_u32(block, ib::desc_stream_type);
  uint32_t flags = get_u32(block, ib::desc_flags);
  uint32_t size = get_u32(block, ib::desc_size_field);
  uint64_t pts = get_u64(block, ib::desc_pts);
  uint64_t offset = get_u64(block, ib::desc_offset);
  bool start = is_frame_start(ctx.fd, stream, type, get_u8(block, ib::desc_slice_id),
                              get_u8(block, ib::desc_slice_num), get_u8(block, ib::desc_tiles));

  // The piece must lie inside the doubled mapping; the driver never says
  // otherwise, but a bad descriptor must not make the loop read past it.
  bool in_range = stream <= 8 && offset < ctx.bsb_length && size <= ctx.bsb_length;
  // A descriptor flagged as carrying no data skips the assembler without an error, but it is still
  // released below.
  if (!(flags & ib::desc_flag_no_data) && in_range) {
    const uint8_t* piece = ctx.bsb + offset;
    int codec = type == iav_stream_type_h264 ? codec_id_h264 : type == iav_stream_type_mjpeg ? codec_id_mjpeg : codec_id_h265;
    uint32_t pic_type = flags & ib::desc_flag_pic_type_mask;
    // The kind matters only on a first piece, because assemble_frame stores it at a frame start;
    // continuation pieces keep this default and it is ignored.
    int kind = frame_kind_delta;
    if (type == iav_stream_type_mjpeg) {
      kind = frame_kind_mjpeg;
    } else if (start) {
      if (pic_type == 4) {
        kind = frame_kind_picture_type_4;
      } else if (pic_type == 1) {
        kind = frame_kind_key;
        size_t ps_offset = 0, ps_size = 0;
        // The parameter sets go ahead as a frame start of their own. That delivers the pending
        // picture first, then the block, and only then is the key picture opened, so sinks see
        // them in that order. The key picture keeps its own copy, since the whole piece is still
        // assembled below.
        if ((type == iav_stream_type_h264 || type == iav_stream_type_h265) &&
            find_parameter_set_block(codec, piece, size, ps_offset, ps_size))
          assemble_frame(int(stream), codec, piece + ps_offset, ps_size, frame_kind_parameter_sets, pts, 1);
      }
    }
    // The bytes are appended to the assembler's own buffer during this call, so nothing refers to
    // the mapping once the descriptor is released.
    assemble_frame(int(stream), codec, piece, size, kind, pts, start ? 1 : 0);
  } else if (!in_range) {
    log_error("frame descriptor out of range: stream %u offset %llu size %u", stream,
              static_cast<unsigned long long>(offset), size);
  }

  // Reached for good, empty and out-of-range descriptors alike, so each one fetched is handed
  // back. It must stay after the assembling, which reads the piece in place. A failed release
  // returns -1 even though the piece has been taken.
  if (iav_request(ctx.fd, IAV_IOC_RELEASE_FRAMEDESC, block + ib::desc_frame) < 0) {
    std::perror("IAV_IOC_RELEASE_FRAMEDESC");
    return -1;
  }
  return 0;
}

bool capture_encoded_streams(std::atomic<bool>& run_flag) {
  capture_context ctx;
  ctx.fd = iav_open("/dev/iav");
  if (ctx.fd < 0) {
    std::perror("/dev/iav");
    return false;
  }
  uint8_t mem[ib::memblock_size] = {};
  put_u32(mem, ib::memblock_query, 0);
  put_u32(mem, ib::memblock_id, IAV_PART_BSB);
  if (iav_request(ctx.fd, IAV_IOC_QUERY_MEMBLOCK, mem) < 0) {
    std::perror("IAV_IOC_QUERY_MEMBLOCK");
    log_error("map bsb failed");
    iav_close(ctx.fd);
    return false;
  }
  uint64_t length = get_u64(mem, ib::memblock_length);
  // A length of zero means there is nothing to map. As on the other failure paths, the device is
  // closed before returning false.
  if (length == 0) {
    log_error("IAV_PART_BSB is not allocated");
    log_error("map bsb failed");
    iav_close(ctx.fd);
    return false;
  }
  ctx.bsb_length = uint32_t(length);
  // The double length lets a piece that runs past the end of the buffer be read in one go: with a
  // length of 1000, a piece of 300 bytes at offset 900 is contiguous up to 1200.
  size_t map_length = size_t(ctx.bsb_length) * 2;
  void* base = iav_map(ctx.fd, map_length, false, get_u64(mem, ib::memblock_addr));
  if (base == MAP_FAILED) {
    std::perror("mmap (%d) failed: %s\n");
    log_error("map bsb failed");
    iav_close(ctx.fd);
    return false;
  }
  ctx.bsb = static_cast<const uint8_t*>(base);
  log_info("bsb_mem = %p, size = 0x%x", base, ctx.bsb_length);

  uint8_t info[ib::info_size] = {};
  put_u32(info, ib::info_item, iav_info_buffer);
  // This query only decides on the flush, so its failure is printed and capture goes on.
  if (iav_request(ctx.fd, IAV_IOC_QUERY_INFO, info) < 0) {
    std::perror("IAV_IOC_QUERY_INFO");
  } else {
    uint32_t drops = get_u32(info, ib::info_drop_count);
    // The flush needs both a nonzero drop count and dual mode, and it runs before the loop fetches
    // its first descriptor.
    if (drops != 0 && get_u32(info, ib::info_dual_bsb) == 1) {
      log_info("In IAV DUAL BSB mode, frame drop count[%d], frame lock queue will be flushed", int(drops));
      if (iav_request_value(ctx.fd, IAV_IOC_FLUSH_FRAMEDESC, 0) < 0) std::perror("IAV_IOC_FLUSH_FRAMEDESC");
    }
  }

  // Sets the flag unless a restart came in while the encoder was being set
  // up: that request ends this cycle instead of being overwritten.
  if (capture_enter_loop()) {
    // The flag is tested after the step, so a restart is noticed once the current descriptor wait
    // and any 100 ms sleep are over. A changed signal state is tested first and ends the loop
    // before another fetch.
    for (;;) {
      if (no_signal_changed()) break;
      if (write_stream(ctx) < 0) platform::sleep_ms(100);
      if (!run_flag.load(std::memory_order_acquire)) break;
    }
  }
  // A picture still pending belongs to this cycle's encoder set-up.
  discard_pending_frame();
  iav_unmap(base, map_length);
  log_info("stop encoded stream capture %d", int(run_flag.load()));
  iav_close(ctx.fd);
  // True is also returned when a pending restart kept the loop from starting, so
  // run_stream_capture does not add its one second failure wait.
  return true;
}

bool is_capture_running() { return capture_running.load(std::memory_order_acquire); }
