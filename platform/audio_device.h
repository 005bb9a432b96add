// The audio input device seam: what libasound needs before "default" opens.
#pragma once

namespace platform {

// Host mode: writes $ENCODERD_ROOT/asound.conf, which declares "default" as
// the emulated board's audio input, and points ALSA_CONFIG_PATH at it. Call on
// the main thread before a device is opened (and again after the root moved).
// The board: nothing to do.
void audio_device_prepare();

}  // namespace platform
