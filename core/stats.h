// Push speeds, frame statistics and the kernel's load figures.
#pragma once
#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

constexpr uint32_t video_clock_rate = 90000;

// Table selectors of push_speed_add.
enum push_speed_type : int {
  push_speed_hls = 1,
  push_speed_rtmp = 3,
  push_speed_srt = 10,
  push_speed_stream = 11,  // any other value selects the encoded-stream table
};

// One output's speed record. Each record has one writer; readers tolerate a
// record caught half-way through an update.
struct push_speed {
  std::atomic<uint64_t> speed{0};         // kbit/s (1 kbit = 1024 bits)
  std::atomic<uint64_t> window_start{0};  // 90 kHz pts, 0 = none
  std::atomic<uint64_t> window_bytes{0};
  std::atomic<uint64_t> total_bytes{0};
  std::atomic<uint64_t> last_size{0};
  std::atomic<uint64_t> check_time{0};    // monotonic seconds of the stale check
  std::atomic<uint64_t> check_total{0};
};

void push_speed_add(uint32_t len, uint64_t pts, int slot, int type);
push_speed& push_speed_record(int type, int slot);
unsigned int stream0_push_speed();
std::string push_speeds_xml(std::ostringstream& out);

struct frame_stats_record {
  std::atomic<uint64_t> video_pts[9];
  std::atomic<int> video_count[9];
  std::atomic<int64_t> first_video_time[9];
  std::atomic<uint64_t> audio_pts[2];
  std::atomic<int> audio_count[2];
};
frame_stats_record& frame_stats_get();
void stats_video_frame(int stream, uint64_t pts);
void stats_audio_frame(int group, uint64_t pts);
void stats_frame_rate(int stream, uint32_t& fps, int32_t& count, int32_t& audio_count);
int stats_audio_count(int group);
void stats_reset();

void update_cpu_usage();
int cpu_usage();
void read_meminfo(uint32_t& available, uint32_t& total);
int vcap_irq_count(uint32_t& count);
uint64_t read_hwtimer();

// Audio capture overruns (written by the capture thread, shown by the thread list).
extern std::atomic<int> audio_xrun_count;
