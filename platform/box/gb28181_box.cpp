// The GB28181 port on the board. This build carries no binding for the vendor
// client library (ENCODERD_VENDOR_GB28181_LIBRARY), so the port answers "not
// available": no instance is made and every call on handle -1 does nothing.
#include "platform/gb28181.h"

#include <cstdio>

namespace platform {

int GB28181_new() {
  std::fprintf(stdout, "gb28181: %s not available (built without the GB28181 client library)\n",
               ENCODERD_VENDOR_GB28181_LIBRARY);
  std::fflush(stdout);
  return -1;
}
void GB28181_setVideoCodecid(int, const std::string&, int) {}
int GB28181_start(int, const std::string&, const std::string&, const std::string&, const std::string&,
                  const std::string&, int, int) {
  return -1;
}
void GB28181_registertime(int, int) {}
void GB28181_heartbeattime(int, int) {}
void GB28181_pushvideo(int, const uint8_t*, size_t, uint32_t, uint32_t) {}
void GB28181_pushaudio(int, const uint8_t*, size_t, uint32_t, uint32_t) {}
int GB28181_getstate(int) { return -1; }
void GB28181_stop(int) {}
void GB28181_delete(int) {}

}  // namespace platform
