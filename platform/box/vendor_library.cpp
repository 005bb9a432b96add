// Opening the board's vendor libraries on first use.
#include "platform/box/vendor_library.h"

#include <cstdio>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>

namespace platform {
namespace {

// Opens vendor libraries on demand and looks up functions in them. One mutex covers the map, the
// opening and the symbol lookup, so threads asking for the same library share one handle, which
// stays open.
struct opened {
  void* handle = nullptr;
  bool incomplete_logged = false;
};

std::mutex lock;
std::map<std::string, opened> libraries;  // every name tried, found or not

// The caller holds the lock. The returned reference stays good because map entries do not move and
// none is erased.
opened& open_locked(const char* soname, const char* feature) {
  auto found = libraries.find(soname);
  if (found != libraries.end()) return found->second;
  // Entered before dlopen, so a failed name keeps its null handle and is not tried again.
  opened& entry = libraries[soname];
  entry.handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!entry.handle) {
    const char* why = ::dlerror();
    std::fprintf(stdout, "%s: %s not available (%s)\n", feature, soname, why ? why : "not found");
    std::fflush(stdout);
  }
  return entry;
}

}  // namespace

void* vendor_function_address(const char* soname, const char* feature, const char* name) {
  std::lock_guard<std::mutex> guard(lock);
  opened& entry = open_locked(soname, feature);
  if (!entry.handle) return nullptr;
  void* address = ::dlsym(entry.handle, name);
  if (!address && !entry.incomplete_logged) {
    entry.incomplete_logged = true;
    std::fprintf(stdout, "%s: %s has no %s: not available\n", feature, soname, name);
    std::fflush(stdout);
  }
  return address;
}

}  // namespace platform
