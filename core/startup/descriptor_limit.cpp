/*
 * Raises the soft limit of open descriptors to the hard limit, or to the kernel's per-process
 * ceiling when the hard limit is unlimited. A failure is logged and leaves the limit as it was, so
 * start-up can go on.
 */
#include "core/startup/descriptor_limit.h"

#include "core/log.h"

#include <cstdio>
#include <sys/resource.h>

namespace {

// The kernel's ceiling for one process, for a hard limit of "unlimited".
rlim_t kernel_ceiling() {
  unsigned long long value = 0;
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    if (std::fscanf(f, "%llu", &value) != 1) value = 0;
    std::fclose(f);
  }
  // Also used when the file cannot be opened or parsed, because value is 0 then.
  return value ? rlim_t(value) : rlim_t(1048576);
}

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log_error("%s", "open files limit unknown");
    return;
  }
  unsigned long long soft = limit.rlim_cur;
  rlim_t target = limit.rlim_max == RLIM_INFINITY ? kernel_ceiling() : limit.rlim_max;
  // A soft limit already at or above the target is left alone, so this never lowers it: 1024 with
  // a hard limit of 4096 is raised, 4096 is not.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    // The copy keeps rlim_max, so only the soft limit changes.
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      log_error("open files limit %llu, raising it to the hard limit %llu failed", soft,
                (unsigned long long)target);
      return;
    }
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  log_info("open files limit %llu, raised to %llu (hard limit %llu)", soft, (unsigned long long)limit.rlim_cur,
           (unsigned long long)limit.rlim_max);
}
