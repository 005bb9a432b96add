// The TRTC port on the board: binds the vendor SDK when the image carries it.
// This image carries no SDK, so the port answers "not available": Create gives
// no object and the publisher enters no room (its status shows that).
#include "platform/trtc.h"

#include <cstdio>

namespace platform {
namespace trtc {

int Initialize(const init_params&) {
  std::fprintf(stdout, "trtc: SDK not available\n");
  return -1;
}

cloud* Create(cloud_delegate*) { return nullptr; }

void Destroy(cloud* object) { delete object; }

}  // namespace trtc
}  // namespace platform
