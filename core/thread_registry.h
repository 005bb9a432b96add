// Kernel-visible thread names and the registry that the /threads page lists.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct thread_info {
  int pid = 0;
  int tid = 0;
  std::string name;
};

class thread_registry {
 public:
  static thread_registry& instance();

  // Registers the calling thread; an id already present keeps its first name.
  void add(const std::string& name, bool is_connection);
  void remove(bool is_connection);
  int tcp_count();
  std::map<int, thread_info> snapshot();

  std::recursive_mutex mutex;  // also held for the whole build of the list

 private:
  friend std::string thread_list_xml();
  std::map<int, thread_info> threads_;
  int tcp_count_ = 0;
};

// Names the calling thread (the kernel keeps 15 bytes) and registers it.
void set_thread_name(const char* name);
// The same with n appended in decimal ("rtmp", 3 -> "rtmp3").
void set_thread_name_n(const char* name, int n, bool is_connection);
// Called by a thread body just before it returns.
void unregister_thread(bool is_connection);

// The kernel names of the process's threads other than the caller, registered
// or not: at the end of a stop, what still runs.
std::vector<std::string> other_running_threads();

// The thread list XML of the web API.
std::string thread_list_xml();

// "%llu.%02llu": a 90 kHz time as seconds and hundredths.
std::string format_90khz_seconds(unsigned long long ticks);
