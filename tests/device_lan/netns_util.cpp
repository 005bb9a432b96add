// Starting this test program again inside a private network namespace.
#include "tests/device_lan/netns_util.h"

#include "tests/support/process.h"

#include <unistd.h>
#include <vector>

namespace {

// Starts this program again through unshare with a test filter, first trying -rn and then -n; the
// error text tells a refused form, which leads to the next one, from any other failure.
bool refused(const std::string& out) {
  return out.find("unshare failed: Operation not permitted") != std::string::npos;
}

}  // namespace

bool run_self_in_private_netns(const std::string& filter, int& status, std::string& out, std::string& why) {
  const std::string self = this_program();
  if (self.empty()) {
    why = "cannot find this program";
    return false;
  }
  std::string script = std::string(
                           "ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo && "
                           "ip route add broadcast 255.255.255.255 dev lo table local && ") +
                       inside_netns_env + "=1 exec '" + self + "' --gtest_filter='" + filter + "'";
  for (const char* form : {"-rn", "-n"}) {
    std::string check;
    // Trying the form on "true" first keeps a refusal apart from a failing test run.
    if (run_and_capture({"unshare", form, "true"}, check, 10) != 0) {
      if (refused(check)) {
        why += std::string("unshare ") + form + ": " + check;
        continue;
      }
      // Reported as a run that failed, not as a missing permission, so the caller cannot mistake
      // it for a reason to skip.
      status = -1;
      out = "unshare " + std::string(form) + " failed: " + check;
      return true;
    }
    status = run_and_capture({"unshare", form, "sh", "-c", script}, out, 240);
    return true;
  }
  return false;
}
