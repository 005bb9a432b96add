// Encoder worker threads of the emulated SoC.
#include "platform/host/emulator/emu_worker.h"

#include "platform/host/emulator/emu_driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>
#include <cstdio>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>


namespace emu {
namespace {

// Blends one overlay area (8-bit indices into a Cr, Cb, Y, alpha table) into
// a planar 4:2:0 picture; chroma takes the area's even pixels.
void blend_area(const uint8_t* memory, const overlay_area& a, uint8_t* y, uint8_t* u, uint8_t* v, int ys, int cs,
                int width, int height) {
  const uint8_t* table = memory + a.clut_offset;
  for (int r = 0; r < a.height && a.y + r < height; ++r) {
    const uint8_t* row = memory + a.data_offset + size_t(r) * a.pitch;
    int py = a.y + r;
    for (int c = 0; c < a.width && a.x + c < width; ++c) {
      const uint8_t* e = table + 4 * row[c];
      unsigned alpha = e[3];
      if (!alpha) continue;
      int px = a.x + c;
      uint8_t& luma = y[size_t(py) * ys + px];
      luma = uint8_t((e[2] * alpha + luma * (255 - alpha)) / 255);
      if (!(py & 1) && !(px & 1)) {
        uint8_t& cb = u[size_t(py / 2) * cs + px / 2];
        uint8_t& cr = v[size_t(py / 2) * cs + px / 2];
        cb = uint8_t((e[1] * alpha + cb * (255 - alpha)) / 255);
        cr = uint8_t((e[0] * alpha + cr * (255 - alpha)) / 255);
      }
    }
  }
}

// Scales the raw NV16 picture (luma rows, then interleaved CbCr rows at full
// height) to the stream's 4:2:0 planes, nearest pixel: a picture to look at,
// not a reference scaler.
void scale_raw(const uint8_t* memory, const driver::raw_picture& raw, uint8_t* y, uint8_t* u, uint8_t* v, int ys,
               int cs, int width, int height) {
  const uint8_t* luma = memory + raw.offset;
  const uint8_t* chroma = luma + size_t(raw.pitch) * raw.height;
  for (int r = 0; r < height; ++r) {
    const uint8_t* row = luma + size_t(r) * raw.height / height * raw.pitch;
    for (int c = 0; c < width; ++c) y[size_t(r) * ys + c] = row[size_t(c) * raw.pitch / width];
  }
  for (int r = 0; r < (height + 1) / 2; ++r) {
    const uint8_t* row = chroma + size_t(2 * r) * raw.height / height * raw.pitch;
    for (int c = 0; c < (width + 1) / 2; ++c) {
      size_t sx = (size_t(2 * c) * raw.pitch / width) & ~size_t(1);
      u[size_t(r) * cs + c] = row[sx];
      v[size_t(r) * cs + c] = row[sx + 1];
    }
  }
}

}  // namespace

std::shared_ptr<const encoded_loop> encode_loop_below_program(const stream_format& format, std::string& err,
                                                              const loop_stop& stop) {
  // A loop already held is only looked up.
  if (loop_cached(format)) return get_encoded_loop(format, err, stop);
  std::shared_ptr<const encoded_loop> loop;
  std::thread helper([&] {
    char name[16];
    std::snprintf(name, sizeof name, "emu_loop%d", format.stream);
    ::pthread_setname_np(::pthread_self(), name);
    id_t self = id_t(::syscall(SYS_gettid));
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(nice + 5, 19));
    loop = get_encoded_loop(format, err, stop);
  });
  helper.join();
  return loop;
}

stream_worker::stream_worker(driver& owner, const stream_format& format, uint32_t stream_type)
    : owner_(owner), format_(format), type_(stream_type) {
  thread_ = std::thread([this] { run(); });
}

stream_worker::~stream_worker() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void stream_worker::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

void stream_worker::run() {
  char name[16];
  std::snprintf(name, sizeof name, "emu_enc%d", format_.stream);
  ::pthread_setname_np(::pthread_self(), name);

  std::string err;
  // The loop is encoded when the stream first replays it, not while it is
  // encoded live (raw pictures or overlays), and a stop gives it up.
  std::shared_ptr<const encoded_loop> loop;
  auto stopping = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  };
  using steady = std::chrono::steady_clock;
  const double interval_s = double(format_.fps_den) / format_.fps_num;
  // Pictures come on the input's grid: the stream's first is the grid's next
  // instant at its rate, and its time counts from the grid's start.
  steady::time_point base_time;
  uint64_t base_pts = 0;
  owner_.frame_grid(base_time, base_pts);
  auto next_on_grid = [&] {
    double elapsed = std::chrono::duration<double>(steady::now() - base_time).count();
    return elapsed <= 0 ? uint64_t(0) : uint64_t(std::ceil(elapsed / interval_s));
  };
  uint64_t frame = next_on_grid();
  size_t replay = 0;
  bool wait_key = false;
  // Overlays of streams 0-3 change the picture, so while any is shown the
  // stream is encoded live instead of replayed.
  uint32_t overlay_version = ~0u;
  std::vector<overlay_area> areas;
  std::unique_ptr<live_encoder> live;
  std::vector<encoded_picture> fresh;
  int live_count = 0;
  driver::raw_picture raw;
  bool raw_active = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto due = base_time + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(frame * interval_s));
      wake_.wait_until(lock, due, [this] { return stopping_; });
      if (stopping_) return;
    }
    // After a long stall the stream goes on from the grid's next instant
    // instead of bursting to catch up.
    if (steady::now() - base_time > std::chrono::duration<double>((frame + 30) * interval_s)) frame = next_on_grid();
    uint64_t pts = base_pts + uint64_t(double(frame) * interval_s * 90000.0 + 0.5);
    ++frame;
    // Overlays of streams 0-3 and raw input pictures change what is encoded,
    // so while either is there the stream is encoded live, not replayed.
    bool changed = false;
    if (format_.stream <= 3) {
      std::vector<overlay_area> now;
      uint32_t v = owner_.overlay_areas(format_.stream, now);
      if (v != overlay_version) {
        overlay_version = v;
        areas = std::move(now);
        changed = true;
      }
    }
    bool raw_now = owner_.raw_source(raw);
    changed = changed || raw_now != raw_active;
    raw_active = raw_now;
    if (changed) {
      bool want_live = !areas.empty() || raw_active;
      if (want_live && !live) {
        live = std::make_unique<live_encoder>(format_);
        if (!live->open(err)) {
          std::fprintf(stderr, "emulator: stream %d live encoder: %s\n", format_.stream, err.c_str());
          live.reset();
        }
      } else if (!want_live && live) {
        live.reset();
        replay = 0;  // the loop starts with a key picture
      }
    }
    // Without an input signal the SoC gets no live pictures: only raw
    // pictures the firmware hands in are encoded.
    if (!raw_active && !owner_.signal()) {
      wait_key = true;
      continue;
    }
    if (live) {
      fresh.clear();
      const uint8_t* memory = owner_.overlay_memory();
      // A frozen input shows its first picture, with the overlays still live.
      int picture = owner_.frozen() ? 0 : live_count++;
      bool ok = live->encode(picture, [&](uint8_t* y, uint8_t* u, uint8_t* v, int ys, int cs) {
        if (raw_active) scale_raw(owner_.user_memory(), raw, y, u, v, ys, cs, format_.width, format_.height);
        for (const auto& a : areas) blend_area(memory, a, y, u, v, ys, cs, format_.width, format_.height);
      }, fresh);
      if (!ok) {
        live.reset();
        replay = 0;
        continue;
      }
      for (const auto& pic : fresh) {
        if (wait_key && !pic.key) continue;
        wait_key = !owner_.publish(format_.stream, type_, pic, pts);
      }
      continue;
    }
    if (!loop) {
      loop = encode_loop_below_program(format_, err, stopping);
      if (!loop) {
        if (!stopping()) std::fprintf(stderr, "emulator: stream %d cannot encode: %s\n", format_.stream, err.c_str());
        return;
      }
      // Encoding it took time: the stream starts at the grid's next instant
      // instead of catching up.
      if (steady::now() - base_time > std::chrono::duration<double>(frame * interval_s)) {
        frame = next_on_grid();
        continue;
      }
    }
    const encoded_picture& pic =
        owner_.frozen() ? loop->pictures[0] : loop->pictures[replay++ % loop->pictures.size()];
    if (wait_key && !pic.key) continue;
    // A refused picture would leave the next delta pictures undecodable, so a
    // drop holds the stream back until its next key picture.
    wait_key = !owner_.publish(format_.stream, type_, pic, pts);
  }
}

}  // namespace emu
