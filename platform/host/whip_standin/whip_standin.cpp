// Stand-in for the WHIP publisher program in host mode (installed as
// <root>/tmp/whip, so the root is two levels above the program). It records
// the arguments it was started with and its life in <root>/run/whip/, one
// file per process id, and runs until
// SIGUSR1 ends it, as the real program does. It also ends when its parent
// goes away, so a test's box never leaves one behind.
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string record_path() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string root = n > 0 ? std::string(exe, size_t(n)) : std::string("./tmp/whip");
  for (int up = 0; up < 2; ++up) root = root.substr(0, root.rfind('/'));
  std::string dir = (root.empty() ? std::string(".") : root) + "/run";
  ::mkdir(dir.c_str(), 0755);
  dir += "/whip";
  ::mkdir(dir.c_str(), 0755);
  return dir + "/" + std::to_string(::getpid());
}

void append(const std::string& path, const std::string& line) {
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGUSR1);
  sigaddset(&wanted, SIGTERM);
  sigprocmask(SIG_BLOCK, &wanted, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const pid_t parent = ::getppid();

  std::string path = record_path();
  // Every argument on a line of its own, after "arg ".
  for (int i = 0; i < argc; ++i) append(path, std::string("arg ") + argv[i]);
  append(path, "started ppid " + std::to_string(parent));
  if (parent == 1) {  // the parent went before prctl took hold
    append(path, "ended by parent exit");
    return 1;
  }

  int sig = 0;
  sigwait(&wanted, &sig);
  append(path, sig == SIGUSR1 ? "ended by SIGUSR1" : "ended by parent exit");
  return sig == SIGUSR1 ? 0 : 1;
}
