// Where host mode keeps the emulated audio input's files under the root.
#pragma once
#include <string>

namespace platform {

// Absolute paths: the generated asound.conf and the control block that the
// tone plugin and the emulator's "audio" command share.
std::string asound_conf_path();
std::string audio_control_path();
// The asound.conf text for the current root.
std::string asound_conf_text();

}  // namespace platform
