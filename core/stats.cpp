// Push speeds, frame statistics, CPU, memory and timer readers.
#include "core/stats.h"

#include "platform/clock.h"
#include "platform/command_runner.h"
#include "platform/hwtimer.h"

#include <cstdio>
#include <cstring>

std::atomic<int> audio_xrun_count{0};

namespace {
// The row comes from table_index, the column is the slot, 0 to 8.
push_speed speed_tables[4][9];

int table_index(int type) {
  switch (type) {
    case push_speed_rtmp: return 0;
    case push_speed_srt: return 1;
    case push_speed_hls: return 2;
    default: return 3;
  }
}

// Spans are timed on the monotonic clock, so a clock step neither stales a
// speed nor upsets a frame rate; the + 1 keeps 0 free to mean "not taken yet".
int64_t now_seconds() { return platform::monotonic_ms() / 1000 + 1; }

// Stale: nothing has been added for more than a second since the first look.
bool is_stale(push_speed& r) {
  uint64_t now = uint64_t(now_seconds());
  // The first look after a reset only records the time and total to compare with, and reports the
  // speed as fresh. Times are whole seconds and the test is "more than 1": with a first look at
  // second 10 and no new bytes, second 11 is still fresh and second 12 is stale.
  if (r.check_time.load(std::memory_order_relaxed) == 0) {
    r.check_time.store(now, std::memory_order_relaxed);
    r.check_total.store(r.total_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return false;
  }
  return r.total_bytes.load(std::memory_order_relaxed) == r.check_total.load(std::memory_order_relaxed) &&
         now - r.check_time.load(std::memory_order_relaxed) > 1;
}

frame_stats_record frame_stats_value{};

// Jiffy sums pass 2^31 after some weeks of uptime on a multi-core box, so the
// samples are kept in 64 bits.
struct cpu_sample {
  long long busy = 0;
  long long idle = 0;
  // Atomic because cpu_usage() reads it while the timer thread writes it; busy and idle are
  // touched by update_cpu_usage alone.
  std::atomic<int> usage{0};
} cpu;
}  // namespace

// The slot is not checked here: callers must pass 0 to 8. A type without a row of its own shares
// row 3 with push_speed_stream.
push_speed& push_speed_record(int type, int slot) { return speed_tables[table_index(type)][slot]; }

// Adds one packet to a slot's totals and, once the pts has moved on by more than two seconds,
// turns the bytes of that window into a speed and starts the next window. A call with len and pts
// both 0 resets the record, including the marks is_stale compares with.
void push_speed_add(uint32_t len, uint64_t pts, int slot, int type) {
  if (slot < 0 || slot > 8) return;
  push_speed& r = push_speed_record(type, slot);
  constexpr auto rx = std::memory_order_relaxed;
  if (len == 0 && pts == 0) {
    r.speed.store(0, rx);
    r.window_start.store(0, rx);
    r.window_bytes.store(0, rx);
    r.total_bytes.store(0, rx);
    r.last_size.store(0, rx);
    r.check_time.store(0, rx);
    r.check_total.store(0, rx);
    return;
  }
  r.last_size.store(len, rx);
  r.window_bytes.fetch_add(len, rx);
  r.total_bytes.fetch_add(len, rx);
  uint64_t start = r.window_start.load(rx);
  // The signed difference shows a pts that went back as negative, not as a huge span: 90000 after
  // a start of 180000 gives -90000, and the window starts anew from there.
  if (start == 0 || int64_t(pts - start) < 0) {
    r.window_start.store(pts, rx);
    return;
  }
  uint64_t ticks = pts - start;
  if (ticks <= 2ULL * video_clock_rate) return;
  // q is the span in 1/128 s, and 128 bytes are 1024 bits, so bytes / q is a speed in units of
  // 1024 bits per second. For 270000 ticks (3 s) q is 384, and 384000 bytes give 1000.
  uint64_t q = ticks * 128 / 90000;
  r.speed.store(q ? r.window_bytes.load(rx) / q : 0, rx);
  r.window_bytes.store(0, rx);
  r.window_start.store(pts, rx);
}

unsigned int stream0_push_speed() {
  push_speed& r = push_speed_record(push_speed_stream, 0);
  if (is_stale(r)) return 0;
  return unsigned(r.speed.load(std::memory_order_relaxed) & 0xffffffffu);
}

// Appends to the caller's stream and returns its whole text, including what was in it before the
// call.
std::string push_speeds_xml(std::ostringstream& out) {
  static const struct {
    int type;
    const char* tag;
  } blocks[] = {{push_speed_stream, "stream_speeds"},
                {push_speed_rtmp, "rtmp_push_speeds"},
                {push_speed_srt, "srt_push_speeds"},
                {push_speed_hls, "hls_push_speeds"}};
  for (const auto& b : blocks) {
    out << "<" << b.tag << ">\r\n";
    for (int i = 0; i < 9; ++i) {
      push_speed& r = push_speed_record(b.type, i);
      // Asked once per slot so that speed and pack size agree; a stale slot shows both as 0 but
      // keeps its total.
      bool stale = is_stale(r);
      out << "<stream id='" << i << "'>\r\n"
          << "<push_speed>" << (stale ? 0 : r.speed.load()) << "</push_speed>\r\n"
          << "<total_size>" << r.total_bytes.load() << "</total_size>\r\n"
          << "<pack_size>" << (stale ? 0 : r.last_size.load()) << "</pack_size>\r\n"
          << "</stream>\r\n";
    }
    out << "</" << b.tag << ">\r\n";
  }
  return out.str();
}

frame_stats_record& frame_stats_get() { return frame_stats_value; }

void stats_video_frame(int stream, uint64_t pts) {
  if (stream < 0 || stream > 8) return;
  auto& f = frame_stats_value;
  f.video_pts[stream].store(pts, std::memory_order_relaxed);
  f.video_count[stream].fetch_add(1, std::memory_order_relaxed);
  // Set by the first frame after a reset only; stats_frame_rate measures its span from here.
  if (f.first_video_time[stream].load(std::memory_order_relaxed) == 0)
    f.first_video_time[stream].store(now_seconds(), std::memory_order_relaxed);
}

void stats_audio_frame(int group, uint64_t pts) {
  if (group < 0 || group > 1) return;
  frame_stats_value.audio_pts[group].store(pts, std::memory_order_relaxed);
  frame_stats_value.audio_count[group].fetch_add(1, std::memory_order_relaxed);
}

// The rate is the average since the stream's first frame, not the current one: 300 frames in 10 s
// give 30. Within the first second it is 0. Out-of-range streams give zeros.
void stats_frame_rate(int stream, uint32_t& fps, int32_t& count, int32_t& audio_count) {
  fps = 0;
  count = audio_count = 0;
  if (stream < 0 || stream > 8) return;
  auto& f = frame_stats_value;
  count = f.video_count[stream].load();
  // Only two audio groups exist, so streams 2 to 8 report no audio.
  audio_count = stream < 2 ? f.audio_count[stream].load() : 0;
  uint32_t elapsed = uint32_t(now_seconds() - f.first_video_time[stream].load());
  fps = elapsed ? uint32_t(count) / elapsed : 0;
}

int stats_audio_count(int group) { return group >= 0 && group < 2 ? frame_stats_value.audio_count[group].load() : 0; }

// Clears the frame statistics only; push speeds are reset through push_speed_add. Zeroing
// first_video_time lets the next frame start a new span.
void stats_reset() {
  auto& f = frame_stats_value;
  for (int i = 0; i < 9; ++i) {
    f.video_pts[i] = 0;
    f.video_count[i] = 0;
    f.first_video_time[i] = 0;
  }
  for (int g = 0; g < 2; ++g) {
    f.audio_pts[g] = 0;
    f.audio_count[g] = 0;
  }
}

namespace {
bool read_cpu_times(long long& busy, long long& idle) {
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return false;
  // One byte more than is read, for the terminator. The first line of /proc/stat, the sum over all
  // CPUs, is the one parsed.
  char text[257] = "";
  size_t n = std::fread(text, 1, 256, f);
  std::fclose(f);
  text[n] = '\0';
  if (!std::strstr(text, "cpu")) return false;
  char label[32];
  long long user = 0, nice = 0, system = 0, idl = 0, iowait = 0, irq = 0, softirq = 0;
  // The label and four numbers, up to idle, are required; later fields that are absent stay 0.
  // Time spent in iowait counts as busy.
  if (std::sscanf(text, "%31s %lld %lld %lld %lld %lld %lld %lld", label, &user, &nice, &system, &idl, &iowait, &irq,
                  &softirq) < 5)
    return false;
  busy = user + nice + system + iowait + irq + softirq;
  idle = idl;
  return true;
}
}  // namespace

// Called by the timer thread only.
void update_cpu_usage() {
  long long busy = 0, idle = 0;
  if (!read_cpu_times(busy, idle)) return;
  // The first sample only sets the base, as the counters run since boot. Afterwards usage is the
  // busy share of the change: busy 1000 to 1030 and idle 5000 to 5070 give 30 * 100 / 100 = 30.
  // With no change at all the old figure stays, which also avoids dividing by zero.
  if (cpu.busy != 0) {
    long long db = busy - cpu.busy;
    long long total = (idle - cpu.idle) + db;
    if (total != 0) cpu.usage = int(db * 100 / total);
  }
  cpu.busy = busy;
  cpu.idle = idle;
}

int cpu_usage() { return cpu.usage.load(); }

// Both outputs keep the caller's values when the file cannot be opened. Fields are taken by
// position, not by name: the first line is MemTotal and the third MemAvailable, both in kB.
void read_meminfo(uint32_t& available, uint32_t& total) {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (!f) return;
  char line[256];
  for (int i = 0; i < 5 && std::fgets(line, sizeof line, f); ++i) {
    char key[64], unit[16];
    unsigned value = 0;
    if (std::sscanf(line, "%63s %u %15s", key, &value, unit) < 2) continue;
    if (i == 0) total = value;
    // 100 MiB stay in reserve; less than that available reads as none, not
    // as a wrapped 4 GiB.
    if (i == 2) available = value > 102400 ? value - 102400 : 0;
  }
  std::fclose(f);
}

// count changes only when a matching line is parsed, so the caller should set it beforehand; the
// result is 1 either way. Only the first number after the label is read, which is the first CPU's
// count.
int vcap_irq_count(uint32_t& count) {
  std::string out;
  platform::run_command_output("cat /proc/interrupts | grep vcap", out);
  char label[64], rest[64];
  unsigned value = 0;
  if (std::sscanf(out.c_str(), "%63s %u %63s", label, &value, rest) >= 2) count = value;
  return 1;
}

uint64_t read_hwtimer() { return platform::hwtimer_ticks(); }
