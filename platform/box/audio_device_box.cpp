// Box back end of the audio device seam: the board's own ALSA set-up serves "default".
#include "platform/audio_device.h"

namespace platform {
void audio_device_prepare() {}
}  // namespace platform
