// HLS live playlist kept in memory.
#include "servers/web/hls_playlist.h"

#include "core/log.h"
#include "core/stats.h"
#include "outputs/hls_playlist_text.h"
#include "platform/command_runner.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {
// The unsigned figure is read back as signed, so one that went below zero comes out negative
// (0xFFFFFC00 gives -1024) and counts as short memory, not as a huge amount.
int64_t meminfo_available_kib() {
  uint32_t available = 0, total = 0;
  read_meminfo(available, total);
  if (total == 0) return INT64_MAX;  // no figures: nothing to trim
  return int64_t(int32_t(available));
}
}  // namespace

void hls_playlist::add_segment(const varn::shared_buffer& segment, const hls_playlist_settings& settings) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  m_lst.push_back(segment);
  cached_ += int64_t(segment.size());
  // With the default of 5, the sixth segment moves the oldest to the delayed list and the eleventh
  // frees it. The move leaves cached_ alone, since the bytes are still held.
  if (m_lst.size() > settings.buffer_number) {
    m_lst_delay.push_back(m_lst.front());
    leave_list();
  }
  if (m_lst_delay.size() > settings.buffer_number) {
    cached_ -= int64_t(m_lst_delay.front().size());
    m_lst_delay.pop_front();
  }
  platform::run_command("echo 1 > /proc/sys/vm/drop_caches");
  // Trimming comes before the text is rebuilt, so the playlist never lists a segment just freed.
  // It takes lock_ again, which needs the recursive mutex.
  trim_memory(read_available_kib ? read_available_kib() : meminfo_available_kib());
  rebuild_text();
  publish_sizes();
}

void hls_playlist::leave_list() {
  // Reads the front entry, so it must run before the pop.
  discontinuity_sequence_ = hls_discontinuities_after(discontinuity_sequence_, hls_entry_of(m_lst.front(), {}));
  m_lst.pop_front();
  ++sequence_;
}

void hls_playlist::drop_front(std::list<varn::shared_buffer>& from, int64_t& released) {
  int64_t len = int64_t(from.front().size());
  cached_ -= len;
  released += len;
  from.pop_front();
}

void hls_playlist::trim_memory(int64_t available_kib) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (available_kib > 102399) return;
  int64_t free_mib = available_kib / 1024;
  // Aims at 100 MiB free, but frees at least 10: with 40 MiB left the goal is 60, with 95 it is
  // 10, with -2 it is 102.
  int64_t goal = std::max<int64_t>(100 - free_mib, 10) * 1024 * 1024;
  log_debug("memory(%d) free:%d, delay_size:%zu, lst_size:%zu, cache:%d", stream_, int(free_mib),
            m_lst_delay.size(), m_lst.size(), int(cached_.load() / (1024 * 1024)));
  // Delayed segments go first, all of them even past the goal, because the playlist text no longer
  // names them.
  int64_t released = 0;
  while (!m_lst_delay.empty()) drop_front(m_lst_delay, released);
  log_debug("clean m_lst_delay");
  if (released >= goal) {
    publish_sizes();
    return;
  }
  // The playlist keeps its newest segment, so players never see it empty.
  while (m_lst.size() > 1 && released < goal) {
    // Counted here and not through drop_front, because leave_list does the pop and moves both
    // sequence numbers on.
    int64_t len = int64_t(m_lst.front().size());
    cached_ -= len;
    released += len;
    leave_list();
    log_debug("pop m_lst");
  }
  publish_sizes();
}

void hls_playlist::rebuild_text() {
  // The sequence moves on by one for every segment that leaves the list.
  std::vector<hls_playlist_entry> entries;
  entries.reserve(m_lst.size());
  // Stream 2 with pts 105 is named "2_105.ts", the form parse_segment_path reads back.
  for (const auto& s : m_lst)
    entries.push_back(hls_entry_of(s, std::to_string(stream_) + "_" + std::to_string(s.pts) + ".ts"));
  text_ = build_hls_playlist(uint64_t(sequence_), entries, discontinuity_sequence_);
}

void hls_playlist::publish_sizes() {
  list_size_ = m_lst.size();
  delay_size_ = m_lst_delay.size();
}

std::string hls_playlist::text() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return text_;
}

int hls_playlist::media_sequence() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return sequence_;
}

bool hls_playlist::find_segment(uint64_t sequence, varn::shared_buffer& out) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // The delayed list is searched too, so a player holding an older playlist still gets its
  // segment.
  for (const auto* l : {&m_lst, &m_lst_delay}) {
    for (const auto& s : *l) {
      if (s.pts == sequence) {
        out = s;
        return true;
      }
    }
  }
  return false;
}

bool parse_segment_path(std::string_view path, int& stream, uint64_t& sequence) {
  size_t slash = path.rfind('/');
  size_t underscore = path.rfind('_');
  size_t ts = path.rfind(".ts");
  if (underscore == std::string_view::npos || ts == std::string_view::npos) return false;
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  // An underscore before the last slash belongs to a directory, as in "/a_b/105.ts"; the second
  // test keeps the number's length from wrapping below zero.
  if (underscore < start || ts < underscore + 1) return false;
  std::string stream_text(path.substr(start, underscore - start));
  std::string number_text(path.substr(underscore + 1, ts - underscore - 1));
  if (stream_text.empty() || number_text.empty()) return false;
  if (stream_text.find_first_not_of("0123456789") != std::string::npos ||
      number_text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // strtoul saturates on overflow, so an overlong stream number still fails the range check.
  unsigned long s = std::strtoul(stream_text.c_str(), nullptr, 10);
  if (s > 8) return false;
  stream = int(s);
  sequence = std::strtoull(number_text.c_str(), nullptr, 10);
  return true;
}
