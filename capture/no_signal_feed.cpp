// The no-signal feeder: three NV16 pictures kept in the encoder's user-memory
// partition and handed to its raw-encode input 30 times a second, moving to
// the next picture every 60 frames.
#include "capture/no_signal.h"

#include "core/log.h"
#include "core/thread_registry.h"
#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/iav.h"
#include "platform/paths.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace platform;
namespace ib = platform::iav_block;

// The pictures live in the firmware's working directory (the root in host mode).
std::string working_file(const char* name) {
  return is_host_mode() ? box_root() + "/" + name : std::string("./") + name;
}

// The feeder thread runs while running is set and reports its end through thread_done. The two
// differ while a stop waits, or when a failed request ends the feeder early. start() and stop()
// are called under service_mutex, so they never overlap each other.
struct efm_service {
  int fd = -1;
  std::atomic<bool> running{false};
  std::unique_ptr<std::thread> thread;
  std::atomic<bool> thread_done{true};
  uint8_t* user = nullptr;
  uint32_t user_length = 0;
  uint32_t slot_size = 0;
  uint32_t width = 1920, height = 1080;

  // Order matters: the pictures are converted before they are read, and the memory is mapped
  // before load_picture() writes to it. They are laid out at the initial 1920x1080, as start()
  // sets its size only afterwards. nosignal_1.png becomes 1080p_1.nv16 and goes to slot 0.
  efm_service() {
    fd = iav_open("/dev/iav");
    for (int i = 1; i <= 3; ++i) {
      char command[64];
      std::snprintf(command, sizeof command, "./png2bmp nosignal_%d.png 1080p_%d.nv16 4", i, i);
      run_command(command);
    }
    map_user_memory();
    for (int i = 0; i < 3; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "1080p_%d.nv16", i + 1);
      load_picture(name, i);
    }
  }

  ~efm_service() {
    if (user) iav_unmap(user, user_length);
    if (fd >= 0) iav_close(fd);
  }

  // On a failure user stays null, and load_picture() then does nothing.
  void map_user_memory() {
    uint8_t block[ib::memblock_size] = {};
    put_u32(block, ib::memblock_id, IAV_PART_USR);
    if (fd < 0 || iav_request(fd, IAV_IOC_QUERY_MEMBLOCK, block) < 0) {
      std::perror("IAV_IOC_QUERY_MEMBLOCK");
      return;
    }
    uint32_t length = uint32_t(get_u64(block, ib::memblock_length));
    if (length == 0) {
      log_error("user size should be > 0 for raw!");
      return;
    }
    void* p = iav_map(fd, length, true, get_u64(block, ib::memblock_addr));
    if (p == MAP_FAILED) {
      std::perror("mmap IAV_PART_USR failed\n");
      return;
    }
    user = static_cast<uint8_t*>(p);
    user_length = length;
    // A sixth of the partition, rounded down to a multiple of 4096; slots 0 to 2 are used. A
    // length of 0x2000000 gives 0x555000, enough for the 4147200 bytes of a 1920x1080 picture.
    slot_size = (length / 6) & ~4095u;
    log_info("user_buf_size = 0x%x user_size= 0x%x", slot_size, user_length);
  }

  // Row length rounded up to a multiple of 64: 720 becomes 768, 1920 stays.
  uint32_t pitch() const { return (width + 63) & ~63u; }

  // A missing file gives a flat dark grey picture.
  void load_picture(const char* name, int slot) {
    if (!user) return;
    // NV16 has a luma plane and a chroma plane of equal size. The product is formed in 64 bits so
    // that it does not wrap at 32.
    if (2ull * pitch() * height > slot_size) {
      log_error("user memory slot 0x%x too small for a %ux%u picture", slot_size, width, height);
      return;
    }
    uint8_t* base = user + size_t(slot) * slot_size;
    uint32_t p = pitch();
    int file = ::open(working_file(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
      log_error("RAW file name: \"%s\" not existed!", name);
      for (uint32_t r = 0; r < height; ++r) {
        std::memset(base + size_t(r) * p, 32, width);
        std::memset(base + size_t(p) * height + size_t(r) * p, 128, width);
      }
      return;
    }
    auto read_into = [&](uint8_t* dst, size_t size) {
      ssize_t n = ::read(file, dst, size);
      if (n != ssize_t(size)) log_error("Read yuv_size %d failed!", int(size));
    };
    // The file has no row padding. With a width divisible by 64 the pitch equals the width, so
    // each plane is one read; otherwise each row is read to its own padded place.
    if (width % 64 == 0) {
      read_into(base, size_t(width) * height);
      read_into(base + size_t(p) * height, size_t(width) * height);
    } else {
      for (uint32_t r = 0; r < height; ++r) read_into(base + size_t(r) * p, width);
      for (uint32_t r = 0; r < height; ++r) read_into(base + size_t(p) * height + size_t(r) * p, width);
    }
    ::close(file);
  }

  // Each step runs only while ok still holds, so the first failure is the one logged, followed by
  // the closing line.
  bool check_raw_encode() {
    bool ok = true;
    uint32_t state = 0;
    if (iav_request(fd, IAV_IOC_GET_IAV_STATE, &state) < 0) {
      std::perror("IAV_IOC_GET_IAV_STATE");
      ok = false;
    } else if (state != iav_state_preview && state != iav_state_encoding) {
      log_error("IAV state should be Preview/Encode for EFM!");
      ok = false;
    }
    uint8_t res[ib::resource_size] = {};
    put_u8(res, ib::resource_query, 255);
    if (ok && iav_request(fd, IAV_IOC_GET_SYSTEM_RESOURCE, res) < 0) {
      std::perror("IAV_IOC_GET_SYSTEM_RESOURCE");
      ok = false;
    } else if (ok && (get_u32(res, ib::resource_flags) & ib::resource_raw_encode_bits) == 0) {
      log_error("Enc from raw is not enabled, please enable it in test_encode!");
      ok = false;
    }
    if (ok && (width == 0 || height == 0)) {
      log_error("Incorrect frame size %ux%u!", width, height);
      ok = false;
    }
    if (!ok) log_error("Check EFR for RAW parameters failed!");
    return ok;
  }

  void start(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    if (!check_raw_encode()) return;
    // Also refused after a stop that gave up waiting, until that feeder has ended; otherwise two
    // would feed the encoder at once.
    if (running.load() || (thread && !thread_done.load())) return;
    // A feeder that ended after stop() gave up is still joinable, and replacing a joinable
    // std::thread terminates the process.
    if (thread && thread->joinable()) thread->join();
    running = true;
    // Cleared before the thread exists: done afterwards, it could overwrite the end of a quick
    // feeder and make stop() wait its full 8 s.
    thread_done = false;
    thread = std::make_unique<std::thread>([this] { run(); });
  }

  void run() {
    set_thread_name("efm_service");
    if (fd >= 0) feed();
    unregister_thread(false);
    thread_done = true;
  }

  void feed() {
    uint8_t block[ib::raw_encode_size] = {};
    uint16_t p = uint16_t((width + 63) & 0xffc0);
    put_u32(block, ib::raw_encode_type, 3);
    put_u32(block, ib::raw_encode_bytes, 2u * p * height);
    put_u16(block, ib::raw_encode_pitch, p);
    put_u8(block, ib::raw_encode_format, 1);
    put_u64(block, ib::raw_encode_base, 0);
    log_info("START feeding RAW frames:");
    int index = 0;
    uint64_t frames = 0;
    int64_t last_done = 0;
    while (running.load()) {
      // The same offset at which load_picture() put the picture.
      put_u64(block, ib::raw_encode_offset, uint64_t(index) * slot_size);
      int64_t since = platform::clock().monotonic_us() - last_done;
      // Paces from the return of the last request: 10000 us since then means a sleep of 23333 us.
      // The first pass has no earlier request and goes at once.
      if (last_done != 0 && since <= 33332) platform::clock().sleep_us(33333 - since);
      if (iav_request(fd, IAV_IOC_SET_RAW_ENCODE, block) < 0) {
        std::perror("IAV_IOC_SET_RAW_ENCODE");
        return;
      }
      last_done = platform::clock().monotonic_us();
      // A failed wait, unlike a failed request, does not end the feeder, and the frame is still
      // counted.
      if (iav_request_value(fd, IAV_IOC_WAIT_RAW_ENCODE, 0) < 0) {
        log_info("Sleep 1 second to make sure >= 1 frame time!");
        sleep_ms(1000);
      }
      if (++frames % 60 == 0) index = (index + 1) % 3;
    }
  }

  void stop() {
    // A feeder that ended on a failed request leaves running set, so it still gets joined below.
    if (!running.load()) return;
    running = false;
    if (!thread) return;
    // Join within 8 s; a feeder stuck in the driver is left to end by itself.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!thread_done.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (thread_done.load()) {
      thread->join();
      thread.reset();
    } else {
      log_info("efm_service_thread is running");
    }
  }
};

// Held through a whole start or stop, so a start may have to wait out a stop's 8 s.
std::mutex service_mutex;
efm_service* instance = nullptr;  // the pictures stay loaded for the process

efm_service* service() {
  if (!instance) instance = new efm_service;
  return instance;
}

}  // namespace

void start_no_signal_feed(int width, int height) {
  std::lock_guard<std::mutex> lock(service_mutex);
  service()->start(uint32_t(width), uint32_t(height));
}

void stop_no_signal_feed() {
  std::lock_guard<std::mutex> lock(service_mutex);
  // Nothing was ever fed before the first no-signal cycle: the pictures are
  // prepared then, not by the live cycles' stops.
  if (instance) instance->stop();
}
