// The in-memory HLS playlist of one stream: current and delayed segment lists
// and the playlist text rebuilt at every new segment.
#pragma once
#include "core/buffer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

// The stream (0 to 8) and sequence number that a request path names as an
// HLS segment: "<stream>_<number>.ts" after the last "/" (any prefix), read
// at the last "_" and the last ".ts". False when it names none.
bool parse_segment_path(std::string_view path, int& stream, uint64_t& sequence);

struct hls_playlist_settings {
  uint32_t buffer_number = 5;  // hls_buffer_number: length of each list
};

class hls_playlist {
 public:
  explicit hls_playlist(int stream = 0) : stream_(stream) {}
  void set_stream(int stream) { stream_ = stream; }

  // Called on the thread that writes the stream's outputs. A segment carries
  // its duration (90 kHz ticks) in `duration`, its sequence number in `pts`
  // and the target duration it was cut under (hls_segment_target): the
  // playlist announces the largest of those it lists.
  void add_segment(const varn::shared_buffer& segment, const hls_playlist_settings& settings);

  // Frees segments when memory runs short; available_kib is the free memory
  // figure (MemAvailable less the reserve), may be negative. Lock held by caller.
  void trim_memory(int64_t available_kib);

  std::string text();
  // Shares the segment with this sequence number (current list, then delayed).
  bool find_segment(uint64_t sequence, varn::shared_buffer& out);

  // Read without the lock by the status page; may be momentarily stale.
  size_t list_size() const { return list_size_.load(); }
  size_t delay_list_size() const { return delay_size_.load(); }
  int64_t cached_bytes() const { return cached_.load(); }
  int media_sequence();

  // Where the memory figure comes from (tests replace it).
  std::function<int64_t()> read_available_kib;

 private:
  void drop_front(std::list<varn::shared_buffer>& from, int64_t& released);
  // The first listed segment leaves the list.
  void leave_list();
  void rebuild_text();
  void publish_sizes();

  std::list<varn::shared_buffer> m_lst;
  std::list<varn::shared_buffer> m_lst_delay;
  std::recursive_mutex lock_;
  int stream_ = 0;
  int sequence_ = 100;  // media sequence of the first listed segment
  uint64_t discontinuity_sequence_ = 0;  // discontinuities that have left the list
  std::string text_;
  std::atomic<int64_t> cached_{0};
  std::atomic<size_t> list_size_{0};
  std::atomic<size_t> delay_size_{0};
};
