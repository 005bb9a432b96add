/*
 * Gives a fuzz process its own temporary directory tree and points the platform's box paths at it,
 * so inputs do not touch the real files. fuzz_host_setup does the work on its first call and
 * returns at once on later ones; the other functions rely on the root it stores.
 */
#include "fuzz/fuzz_host.h"

#include "core/config/config_io.h"
#include "platform/command_runner.h"
#include "platform/paths.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Empty until setup has made the directory, which also marks setup as done.
std::string root;

// The length check keeps a short path such as "/tmp" (4 characters) from being deleted. FTW_DEPTH
// visits contents before their directory, since remove needs it empty, and FTW_PHYS does not
// follow symbolic links out of the tree.
void remove_root() {
  if (root.size() < 8) return;
  ::nftw(
      root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}
}  // namespace

void fuzz_host_setup() {
  if (!root.empty()) return;
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/encoderd-fuzz-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer.
  char* made = ::mkdtemp(&templ[0]);
  if (!made) fuzz_fault("no temporary root");
  root = made;
  // Runs at a normal exit only; after the abort in fuzz_fault the directory stays.
  std::atexit(remove_root);
  ::mkdir((root + "/box").c_str(), 0755);
  ::mkdir((root + "/tmp").c_str(), 0755);
  ::mkdir((root + "/tmp/web").c_str(), 0755);
  platform::set_box_root_for_tests(root);
  // The journal would grow with every command of every run.
  platform::set_command_strict(false);
  // FUZZ_KEEP_LOG=1 keeps the log on stdout (when looking into a crash).
  const char* keep = std::getenv("FUZZ_KEEP_LOG");
  int null_fd = keep && *keep == '1' ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    // Text already buffered goes to the old stdout before the descriptor is replaced.
    std::fflush(stdout);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  config_set_defaults();
  platform::clear_command_journal();
}

std::string fuzz_real_path(const std::string& box_path) { return root + box_path; }

void fuzz_fault(const char* what) {
  std::fprintf(stderr, "fuzz fault: %s\n", what);
  std::abort();
}
