// The TRTC port on the board. This build carries no binding for the vendor SDK
// (ENCODERD_VENDOR_TRTC_LIBRARY), so the port answers "not available": Create
// gives no object and the publisher enters no room (its status shows that).
#include "platform/trtc.h"

#include <cstdio>

namespace platform {
namespace trtc {

int Initialize(const init_params&) {
  std::fprintf(stdout, "trtc: %s not available (built without the TRTC SDK)\n", ENCODERD_VENDOR_TRTC_LIBRARY);
  std::fflush(stdout);
  return -1;
}

cloud* Create(cloud_delegate*) { return nullptr; }

void Destroy(cloud* object) { delete object; }

}  // namespace trtc
}  // namespace platform
