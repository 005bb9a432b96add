// Child processes for end-to-end tests.
#include "tests/support/process.h"

#include "core/file_util.h"

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {
// posix_spawn, never fork: a test process with server threads must not run
// allocator code in a forked child.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A variable the caller gives replaces the inherited one of the same name:
  // the child would read whichever comes first.
  auto given = [&](const char* inherited) {
    for (const auto& e : extra_env) {
      size_t name = e.find('=');
      if (name != std::string::npos && std::strncmp(inherited, e.c_str(), name + 1) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (!given(*e)) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(&e[0]);
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  }
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}
}  // namespace

bool child_process::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& output) {
  output_path = output;
  ended = false;
  end_status = 0;
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid = spawn(argv, env, out);
  if (out >= 0) ::close(out);
  return pid > 0;
}

std::string child_process::output() const { return read_whole_file(output_path); }

bool child_process::wait_for_output(const std::string& text, int timeout_ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (output().find(text) != std::string::npos) return true;
    if (!running()) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string child_process::output_for_a_failure() const {
  constexpr size_t shown = 6000;
  std::string log = output();
  size_t report = log.find("==ERROR: ");
  if (report != std::string::npos) {
    size_t line = log.rfind('\n', report);
    return log.substr(line == std::string::npos ? 0 : line + 1, 4 * shown);
  }
  return log.substr(log.size() > shown ? log.size() - shown : 0);
}

bool child_process::wait_for(const std::function<bool()>& cond, int seconds) const {
  for (int i = 0; i < seconds * 10; ++i) {
    if (cond()) return true;
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

bool child_process::running() const {
  if (pid <= 0 || ended) return false;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return true;
  ended = true;
  end_status = status;
  return false;
}

int child_process::stop() {
  if (pid <= 0) return 0;
  // Once reaped, the number may belong to another process by now.
  if (running()) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (running()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &end_status, 0);
    }
  }
  pid = -1;
  ended = false;
  return end_status;
}

std::string this_program() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, size_t(n)) : std::string();
}

int run_and_capture(const std::vector<std::string>& argv, std::string& out, int timeout_s,
                    const std::vector<std::string>& env) {
  char templ[] = "/tmp/encoderd-run-XXXXXX";
  int fd = ::mkstemp(templ);
  if (fd < 0) return -1;
  pid_t pid = spawn(argv, env, fd);
  ::close(fd);
  int status = 0;
  if (pid > 0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  out += read_whole_file(templ);
  ::unlink(templ);
  if (pid <= 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The port the kernel picks for a socket of this type bound to 127.0.0.1.
int kernel_port(int type) {
  int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Nothing of either type is bound to the port on any address.
bool port_unused(int port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int s = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int off = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(uint16_t(port));
    bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (!bound) return false;
  }
  return true;
}

// The kernel draws the ports of client connections and of bind(0) from
// ip_local_port_range. A port taken from there for a server that binds it a
// moment later can meanwhile become some client's own port, or another test's
// port, and the server then starts without it. So servers' ports come from
// the span just below that range, handed out in blocks of four (RTP takes a
// port and the next) by a counter that every test program on the machine
// shares through a locked file; a block any of whose ports is in use is
// passed over.
int shared_counter_port() {
  int low = 32768;
  {
    std::string range = read_whole_file("/proc/sys/net/ipv4/ip_local_port_range");
    if (!range.empty() && std::atoi(range.c_str()) > 9024) low = std::atoi(range.c_str());
  }
  const int first = low - 8000, blocks = 2000;
  int fd = ::open("/tmp/encoderd-test-ports", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return 0;
  int port = 0;
  if (::flock(fd, LOCK_EX) == 0) {
    char text[16] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    int next = n > 0 ? std::atoi(text) : 0;
    for (int tried = 0; tried < blocks && port == 0; ++tried, ++next) {
      int candidate = first + 4 * (((next % blocks) + blocks) % blocks);
      if (port_unused(candidate) && port_unused(candidate + 1) && port_unused(candidate + 2) &&
          port_unused(candidate + 3))
        port = candidate;
    }
    std::string stored = std::to_string(next % blocks) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, stored.data(), stored.size(), 0);
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return port;
}

int free_port(int type) {
  int port = shared_counter_port();
  return port ? port : kernel_port(type);
}

}  // namespace

int free_tcp_port() { return free_port(SOCK_STREAM); }

std::string emu_socket_request(const std::string& root, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root + "/run/emu.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = line + "\n";
    if (::write(fd, request.data(), request.size()) == ssize_t(request.size())) {
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    }
  } else {
    reply = std::string("connect failed: ") + std::strerror(errno);
  }
  ::close(fd);
  return reply;
}

bool wait_for_board_loops(const std::string& root, int seconds) {
  // Twice in a row half a second apart: a stream that has just started asks
  // for its loop at its first picture.
  int quiet = 0;
  for (int waited = 0; waited <= seconds * 1000; waited += 500) {
    std::string reply = emu_socket_request(root, "memory");
    const std::string idle = " encoding=0";
    bool none = reply.size() >= idle.size() && reply.compare(reply.size() - idle.size(), idle.size(), idle) == 0;
    quiet = none ? quiet + 1 : 0;
    if (quiet == 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

int free_udp_port() { return free_port(SOCK_DGRAM); }

bool udp_port_bound(int port) {
  char hex[8];
  snprintf(hex, sizeof hex, ":%04X ", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"})
    if (read_whole_file(table).find(hex) != std::string::npos) return true;
  return false;
}

bool tcp_port_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int loopback_connect(int port, bool nonblocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  return fd;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

size_t box_cycles_begun(const std::string& output) { return count_of(output, "bsb_mem = "); }
