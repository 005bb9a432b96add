// What one logged-in web request costs the whole process: keep-alive
// connections each asking `GET /get_version` with the login in its head, one
// request at a time, for a window; the figures are requests per second and the
// server's CPU-microseconds per request (utime + stime from /proc, less the
// emulator's threads, which encode whatever the clients do). nginx serving a
// small file to the same clients is the reference point, measured the same way
// in the same run. Each binary given is measured in every round, so builds can
// be set side by side; each figure is the median of the rounds with the spread,
// and each binary after the first is also given as its ratio to the first,
// round by round.
#include "bench/fanout_util.h"

#include <dirent.h>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// The CPU time (utime + stime) a process spends over a window, less that of
// its threads whose name begins with skip (empty: none skipped). A skipped
// thread that ends within the window leaves its whole life's time in the
// process's figure, so the skipped threads are sampled through the window
// (sample) and each is taken out by its last sample: only what it spent after
// that stays in.
class cpu_meter {
 public:
  cpu_meter(pid_t pid, std::string skip) : base_("/proc/" + std::to_string(pid)), skip_(std::move(skip)) {
    std::string name;
    fanout::read_stat(base_ + "/stat", name, whole0_);
    sample(true);
  }
  void sample() { sample(false); }
  double spent() {
    sample(false);
    std::string name;
    double whole = whole0_;
    fanout::read_stat(base_ + "/stat", name, whole);
    double skipped = 0;
    for (const auto& [tid, t] : skipped_) skipped += t.last - t.first;
    return whole - whole0_ - skipped;
  }

 private:
  struct times {
    double first = 0, last = 0;
  };
  void sample(bool at_start) {
    if (skip_.empty()) return;
    DIR* dir = opendir((base_ + "/task").c_str());
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
      std::string name;
      double cpu = 0;
      if (e->d_name[0] == '.' || !fanout::read_stat(base_ + "/task/" + e->d_name + "/stat", name, cpu) ||
          name.rfind(skip_, 0) != 0)
        continue;
      // A thread first seen within the window spent all its time in it.
      auto [at, added] = skipped_.try_emplace(std::atoi(e->d_name), times{at_start ? cpu : 0, cpu});
      if (!added) at->second.last = cpu;
    }
    closedir(dir);
  }

  std::string base_, skip_;
  double whole0_ = 0;
  std::map<int, times> skipped_;
};

// True while a thread of pid has a name beginning with prefix.
bool has_thread(pid_t pid, const std::string& prefix) {
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  bool found = false;
  if (DIR* dir = opendir(base.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name;
      double cpu = 0;
      if (e->d_name[0] != '.' && fanout::read_stat(base + "/" + e->d_name + "/stat", name, cpu) &&
          name.rfind(prefix, 0) == 0)
        found = true;
    }
    closedir(dir);
  }
  return found;
}

// Keep-alive clients (forked): each connection sends request, reads one whole
// reply (head and Content-Length body), sends the next. Reports the replies.
long run_clients(int port, const std::string& request, int conns, double seconds, int result_fd) {
  fanout::move_to_client_cpus();
  int ep = epoll_create1(0);
  std::vector<int> fds;
  std::vector<std::string> got(static_cast<size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    int fd = fanout::connect_to(port);
    if (fd < 0) return -1;
    fds.push_back(fd);
    fanout::watch(ep, fd, uint64_t(i));
  }
  auto ask = [&](int i) { send(fds[size_t(i)], request.data(), request.size(), MSG_NOSIGNAL); };
  (void)!write(result_fd, "ready\n", 6);
  for (int i = 0; i < conns; ++i) ask(i);
  long replies = 0;
  char buf[65536];
  fanout::epoll_for(ep, seconds, [&](uint64_t tag) {
    int i = int(tag);
    ssize_t n = read(fds[size_t(i)], buf, sizeof buf);
    if (n <= 0) return;
    std::string& g = got[size_t(i)];
    g.append(buf, size_t(n));
    for (;;) {
      size_t end = g.find("\r\n\r\n");
      if (end == std::string::npos) return;
      size_t cl = g.find("Content-Length: ");
      size_t body = (cl != std::string::npos && cl < end) ? size_t(std::atol(g.c_str() + cl + 16)) : 0;
      if (g.size() < end + 4 + body) return;
      g.erase(0, end + 4 + body);
      ++replies;
      ask(i);
    }
  });
  for (int fd : fds) close(fd);
  std::string line = "replies " + std::to_string(replies) + "\nend\n";
  (void)!write(result_fd, line.data(), line.size());
  return replies;
}

struct figure {
  double per_s = 0, cpu_us = 0, instructions = 0;
};

// The instructions callgrind has counted in the process since it was last
// zeroed, dumped into out (the file it then writes is out.N); -1 when none
// could be read.
double dump_instructions(pid_t pid, const std::string& out) {
  std::string cmd = "callgrind_control -d " + std::to_string(pid) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return -1;
  double total = -1;
  for (int n = 1; std::filesystem::exists(out + "." + std::to_string(n)); ++n) {
    std::ifstream f(out + "." + std::to_string(n));
    for (std::string line; std::getline(f, line);)
      if (line.rfind("totals: ", 0) == 0) total = std::atof(line.c_str() + 8);
  }
  return total;
}

// One window against a listening server pid on port: requests per second and
// the server's CPU-us per request; with callgrind_out (a server run under
// callgrind, see main), the instructions per request instead of the CPU.
figure measure(pid_t server, const std::string& skip, int port, const std::string& request, int conns,
               double seconds, const std::string& callgrind_out = {}) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return {};
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fd[0]);
    run_clients(port, request, conns, seconds, pipe_fd[1]);
    _exit(0);
  }
  close(pipe_fd[1]);
  std::string text;
  char b[256];
  while (text.find("ready\n") == std::string::npos) {
    ssize_t n = read(pipe_fd[0], b, sizeof b);
    if (n <= 0) break;
    text.append(b, size_t(n));
  }
  cpu_meter meter(server, skip);
  if (!callgrind_out.empty()) {
    std::string cmd = "callgrind_control -z " + std::to_string(server) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "callgrind_control -z failed\n");
  }
  auto t0 = fanout::steady::now();
  while (text.find("end\n") == std::string::npos) {
    pollfd p{pipe_fd[0], POLLIN, 0};
    if (poll(&p, 1, 100) == 0) {
      meter.sample();
      continue;
    }
    ssize_t n = read(pipe_fd[0], b, sizeof b);
    if (n <= 0) break;
    text.append(b, size_t(n));
  }
  double span = fanout::seconds_since(t0);
  double cpu = meter.spent();
  double instructions = callgrind_out.empty() ? 0 : dump_instructions(server, callgrind_out);
  close(pipe_fd[0]);
  waitpid(child, nullptr, 0);
  size_t at = text.find("replies ");
  long replies = at == std::string::npos ? 0 : std::atol(text.c_str() + at + 8);
  if (replies <= 0) return {};
  return {double(replies) / span, cpu * 1e6 / double(replies), instructions / double(replies)};
}

// A whole file, or what could be read of it (a process's /proc files may go
// while they are read).
std::string slurp(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) text.append(b, n);
    std::fclose(f);
  }
  return text;
}

struct box {
  pid_t pid = -1;
  std::string root;
  int http_port = 0;

  const std::string& make_root() {
    if (root.empty()) {
      char templ[] = "/tmp/encoderd-webcost-XXXXXX";
      root = mkdtemp(templ);
    }
    return root;
  }

  // Under valgrind's callgrind when callgrind_out is set: instructions are
  // counted only while a thread runs in the functions of count_in.
  bool start(const std::string& binary, const std::string& callgrind_out = {},
             const std::vector<std::string>& count_in = {}) {
    make_root();
    std::filesystem::create_directories(root + "/box");
    http_port = fanout::free_loopback_port();
    // Video only at a low rate: the clients ask, nobody watches. Every port
    // is a free one, so boxes of other runs on the machine leave it room.
    std::ofstream(root + "/box/box.ini") << "video_only:1\ng0_s0_venc_bitrate:1000\np_http_port:"
                                         << fanout::free_loopback_port() << "\nhttp_port:" << http_port
                                         << "\nhttps_port:" << fanout::free_loopback_port()
                                         << "\nrtsp_port:" << fanout::free_loopback_port() << "\n";
    std::string rtsp_port = std::to_string(fanout::free_loopback_port());
    std::string https_port = std::to_string(fanout::free_loopback_port());
    std::fflush(stdout);
    pid = fork();
    if (pid == 0) {
      setenv("ENCODERD_ROOT", root.c_str(), 1);
      FILE* log = freopen((root + "/encoderd.log").c_str(), "w", stdout);
      (void)log;
      dup2(STDOUT_FILENO, STDERR_FILENO);
      std::vector<std::string> args;
      if (!callgrind_out.empty()) {
        args = {"valgrind", "--tool=callgrind", "--collect-atstart=no", "--callgrind-out-file=" + callgrind_out};
        for (const auto& f : count_in) args.push_back("--toggle-collect=" + f);
      }
      for (std::string a : {binary, std::string("-t"), rtsp_port, std::string("-s"), https_port, std::string("-w"),
                            std::string("0")})
        args.push_back(a);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    for (int waited = 0;; waited += 200) {
      std::string text = slurp(root + "/encoderd.log");
      size_t cycles = 0;
      for (size_t at = text.find("bsb_mem = "); at != std::string::npos; at = text.find("bsb_mem = ", at + 1)) ++cycles;
      if (cycles >= 2) break;
      if (waited > (callgrind_out.empty() ? 180000 : 900000) || waitpid(pid, nullptr, WNOHANG) == pid) {
        std::fprintf(stderr, "encoderd did not start; see %s/encoderd.log\n", root.c_str());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The emulator encodes its loop once at start-up, on threads of a lower
    // priority that a busy machine holds back: the window opens once they
    // have ended (they would take the clients' CPU), and a little after.
    // Counted instructions leave them out anyway, and under valgrind the
    // encoding would take many minutes.
    for (int waited = 0; callgrind_out.empty() && waited < 300 && has_thread(pid, "emu_loop"); ++waited)
      std::this_thread::sleep_for(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return true;
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(root);
  }
};

struct nginx_server {
  pid_t master = -1, worker = -1;
  std::string root;
  int port = 0;

  bool start() {
    char templ[] = "/tmp/encoderd-webcost-nginx-XXXXXX";
    root = mkdtemp(templ);
    port = fanout::free_loopback_port();
    std::ofstream(root + "/version") << "version=1.0.0\n";
    std::ofstream(root + "/nginx.conf")
        << "daemon off;\nmaster_process on;\nworker_processes 1;\npid " << root << "/nginx.pid;\n"
        << "error_log " << root << "/error.log;\nevents { worker_connections 1024; }\n"
        << "http { access_log off; keepalive_requests 1000000;\n"
        << "  client_body_temp_path " << root << "; proxy_temp_path " << root << "; fastcgi_temp_path " << root
        << "; uwsgi_temp_path " << root << "; scgi_temp_path " << root << ";\n"
        << "  server { listen 127.0.0.1:" << port << "; root " << root << ";\n"
        << "    location = /get_version { default_type text/plain; try_files /version =404; } } }\n";
    std::fflush(stdout);
    master = fork();
    if (master == 0) {
      execl("/usr/sbin/nginx", "nginx", "-p", root.c_str(), "-c", (root + "/nginx.conf").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int waited = 0; waited < 100; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      worker = find_worker();
      if (worker > 0) {
        int fd = fanout::connect_to(port);
        if (fd >= 0) {
          close(fd);
          return true;
        }
      }
    }
    return false;
  }
  pid_t find_worker() const {
    std::string want = "PPid:\t" + std::to_string(master);
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string status = slurp(e.path().string() + "/status");
      if (status.find(want + "\n") != std::string::npos) return pid_t(std::atoi(e.path().filename().c_str()));
    }
    return -1;
  }
  void stop() {
    if (master > 0) {
      kill(master, SIGQUIT);
      waitpid(master, nullptr, 0);
    }
    std::filesystem::remove_all(root);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(const std::string& name, const std::vector<figure>& rounds, bool counted) {
  std::vector<double> rate, cost;
  for (const auto& f : rounds) {
    rate.push_back(f.per_s);
    cost.push_back(counted ? f.instructions : f.cpu_us);
  }
  std::sort(rate.begin(), rate.end());
  std::sort(cost.begin(), cost.end());
  if (counted)
    std::printf("%-40s %9.1f req/s (%.1f..%.1f)   %8.0f instructions/request (%.0f..%.0f)\n", name.c_str(),
                median(rate), rate.front(), rate.back(), median(cost), cost.front(), cost.back());
  else
    std::printf("%-40s %9.0f req/s (%.0f..%.0f)   %6.1f CPU-us/request (%.1f..%.1f)\n", name.c_str(), median(rate),
                rate.front(), rate.back(), median(cost), cost.front(), cost.back());
}

// Each binary's cost against the first one's in the same round, the rounds'
// median and spread: the machine's load moves both alike, so the ratio of a
// pair holds still where each figure alone does not.
void report_ratios(const std::vector<std::string>& names, const std::vector<std::vector<figure>>& results,
                   bool counted) {
  for (size_t b = 1; b < names.size(); ++b) {
    std::vector<double> ratio;
    for (size_t r = 0; r < results[b].size() && r < results[0].size(); ++r) {
      double base = counted ? results[0][r].instructions : results[0][r].cpu_us;
      double cost = counted ? results[b][r].instructions : results[b][r].cpu_us;
      if (base > 0 && cost > 0) ratio.push_back(cost / base);
    }
    if (ratio.empty()) continue;
    std::sort(ratio.begin(), ratio.end());
    std::printf("%-40s %.3f x the first per round (%.3f..%.3f)\n", names[b].c_str(), median(ratio), ratio.front(),
                ratio.back());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <encoderd binary>... [--conns 16] [--seconds 8] [--rounds 3] [--instructions]\n"
                 "       [--lower-case-names]\n"
                 "  --lower-case-names: the request's header names in lower case (host:, authorization:),\n"
                 "  as HTTP/2-minded clients and some libraries write them, instead of their usual spelling.\n"
                 "  --instructions: run each binary under valgrind's callgrind and print the user-space\n"
                 "  instructions per request of the web service's dispatcher and connection threads (the\n"
                 "  threads a request runs on; the emulator and the rest of the box are left out), a figure a\n"
                 "  loaded machine does not move. No nginx reference. Requests run at about 1/100 of the\n"
                 "  speed, and a connection's start and end count in: give a long window (--seconds 60).\n"
                 "  Where valgrind stops with SIGILL in a library's start-up, set LD_PRELOAD for it (see\n"
                 "  the callgrind notes of the tools).\n",
                 argv[0]);
    return 2;
  }
  std::vector<std::string> binaries;
  int conns = 16, rounds = 3;
  double seconds = 8;
  bool counted = false;
  bool lower_case_names = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--conns" && i + 1 < argc) conns = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--instructions") counted = true;
    else if (a == "--lower-case-names") lower_case_names = true;
    else binaries.push_back(a);
  }
  std::signal(SIGPIPE, SIG_IGN);
  // qorbu:qorbu, the default web login.
  const std::string request = lower_case_names
                                  ? "GET /get_version HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Basic "
                                    "cW9yYnU6cW9yYnU=\r\n\r\n"
                                  : "GET /get_version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic "
                                    "cW9yYnU6cW9yYnU=\r\n\r\n";
  std::printf("logged-in GET /get_version, header names %s, %d keep-alive connections, one request at a time each, "
              "%.0f s windows, %d rounds; %s; median (min..max)\n",
              lower_case_names ? "in lower case" : "as usually spelt", conns, seconds, rounds,
              counted ? "instructions of the dispatcher and connection threads, under callgrind"
                      : "server CPU without the emulator's threads (emu_*)");
  // The web service's dispatcher and connection threads.
  const std::vector<std::string> count_in = {"accept_service::dispatch_loop*", "buffer_tcp::thread_main*"};
  std::vector<std::vector<figure>> results(binaries.size() + 1);
  for (int r = 0; r < rounds; ++r) {
    for (size_t b = 0; b < binaries.size(); ++b) {
      box e;
      std::string out = counted ? e.make_root() + "/callgrind.out" : std::string();
      if (!e.start(binaries[b], out, count_in)) return 1;
      results[b].push_back(measure(e.pid, "emu_", e.http_port, request, conns, seconds, out));
      e.stop();
    }
    if (counted) continue;
    nginx_server n;
    if (n.start()) {
      results.back().push_back(measure(n.worker, "", n.port, request, conns, seconds));
    } else {
      std::printf("(nginx did not start; its reference is left out)\n");
    }
    n.stop();
  }
  for (size_t b = 0; b < binaries.size(); ++b) report(binaries[b], results[b], counted);
  report_ratios(binaries, results, counted);
  if (!results.back().empty()) report("nginx, a small file (reference)", results.back(), false);
  return 0;
}
