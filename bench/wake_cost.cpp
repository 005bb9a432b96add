// What one timed wake of an otherwise idle thread costs on this machine: a
// thread that sleeps on a condition variable until its next due time, at the
// rates the box's idle threads keep (the record step, the OSD turn, the
// capture loop's pictures). CPU is the thread's own clock, kernel time
// included, so a virtual machine's dearer context switches show.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void measure(int hz, int seconds) {
  std::mutex m;
  std::condition_variable cv;
  auto due = std::chrono::steady_clock::now();
  double start = thread_cpu_s();
  int wakes = hz * seconds;
  for (int i = 0; i < wakes; ++i) {
    due += std::chrono::microseconds(1000000 / hz);
    std::unique_lock<std::mutex> lock(m);
    cv.wait_until(lock, due, [] { return false; });
  }
  double used = thread_cpu_s() - start;
  std::printf("  %4d wakes/s: %.3f %% of a core, %.1f us per wake\n", hz, used / seconds * 100, used / wakes * 1e6);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (seconds <= 0) seconds = 10;
  std::printf("timed wakes of an idle thread, %d s each\n", seconds);
  for (int hz : {20, 25, 50, 80, 140}) measure(hz, seconds);
  return 0;
}
