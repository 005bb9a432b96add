// Thread names and the registry behind the thread list.
#include "core/thread_registry.h"

#include "core/stats.h"

#include <dirent.h>
#include <fstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Keeps a map from kernel thread id to name and process id, with a count of connection threads,
// and renders both as XML. A thread names itself through set_thread_name or set_thread_name_n,
// which set the kernel name and then register it. Before it returns it calls unregister_thread,
// which erases the caller's own id, so both calls must come from the thread concerned. One mutex
// guards the map and the count; other_running_threads uses neither and reads /proc.
int current_tid() { return int(::syscall(SYS_gettid)); }
}  // namespace

thread_registry& thread_registry::instance() {
  // Allocated once and never deleted, so a thread still running while static objects are destroyed
  // at exit can use it.
  static thread_registry* registry = new thread_registry;
  return *registry;
}

void thread_registry::add(const std::string& name, bool is_connection) {
  thread_info info{int(::getpid()), current_tid(), name};
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // An existing entry stays, yet the count below still rises, so each add with is_connection true
  // needs a remove with true.
  threads_.emplace(info.tid, info);
  if (is_connection) ++tcp_count_;
}

void thread_registry::remove(bool is_connection) {
  int tid = current_tid();
  std::lock_guard<std::recursive_mutex> lock(mutex);
  threads_.erase(tid);
  if (is_connection) --tcp_count_;
}

int thread_registry::tcp_count() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return tcp_count_;
}

std::map<int, thread_info> thread_registry::snapshot() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return threads_;
}

void set_thread_name(const char* name) {
  ::prctl(PR_SET_NAME, name, 0, 0, 0);
  thread_registry::instance().add(name, false);
}

void set_thread_name_n(const char* name, int n, bool is_connection) {
  // The registry stores this full text, even where the kernel cuts its own copy.
  std::string full = std::string(name) + std::to_string(n);
  ::prctl(PR_SET_NAME, full.c_str(), 0, 0, 0);
  thread_registry::instance().add(full, is_connection);
}

void unregister_thread(bool is_connection) { thread_registry::instance().remove(is_connection); }

std::vector<std::string> other_running_threads() {
  std::vector<std::string> names;
  // Each numeric entry here is the id of one thread; if the directory can't be opened the result
  // is empty.
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return names;
  const std::string self = std::to_string(current_tid());
  while (dirent* e = ::readdir(tasks)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    // A thread that ended since the listing has no name to read.
    if (std::getline(comm, name)) names.push_back(name + " (" + tid + ")");
  }
  ::closedir(tasks);
  return names;
}

std::string format_90khz_seconds(unsigned long long ticks) {
  char text[48];
  unsigned long long rate = video_clock_rate;
  // The remainder is scaled before dividing, and hundredths are cut, not rounded: 135000 ticks
  // give 1 and 45000 * 100 / 90000 = 50, so "1.50".
  std::snprintf(text, sizeof text, "%llu.%02llu", ticks / rate, (ticks % rate) * 100 / rate);
  return text;
}

std::string thread_list_xml() {
  auto& reg = thread_registry::instance();
  // Held until the text is complete, so the count and the entries agree; threads registering or
  // leaving wait meanwhile.
  std::lock_guard<std::recursive_mutex> lock(reg.mutex);
  std::string xml = "<list>\r\n";
  xml += "<xrun>" + std::to_string(audio_xrun_count.load()) + "</xrun>";
  xml += "<tcp>" + std::to_string(reg.tcp_count_) + "</tcp>";
  xml += "<video_ts>" + format_90khz_seconds(frame_stats_get().video_pts[0]) + "</video_ts>";
  xml += "<audio_ts>" + format_90khz_seconds(frame_stats_get().audio_pts[0]) + "</audio_ts>";
  xml += "<timer_ts>" + format_90khz_seconds(read_hwtimer()) + "</timer_ts>";
  for (const auto& [tid, info] : reg.threads_) {
    xml += "<thread>\r\n";
    xml += "<name>" + info.name + "</name>\r\n";
    xml += "<pid>" + std::to_string(info.pid) + "</pid>\r\n";
    xml += "<tid>" + std::to_string(info.tid) + "</tid>\r\n";
    xml += "</thread>\r\n";
  }
  xml += "</list>\r\n";
  return xml;
}
