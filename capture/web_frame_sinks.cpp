// The web server's record of the routers, with nothing installed until it starts.
#include "capture/web_frame_sinks.h"

namespace {

// Never freed: the producers may still read it while the process exits.
installed_record<web_frame_sinks>& web_part() {
  static auto* part = new installed_record<web_frame_sinks>;
  return *part;
}

}  // namespace

void install_web_frame_sinks(const web_frame_sinks& s) { web_part().install(s); }

web_frame_sinks_reading current_web_frame_sinks() { return web_part().read(); }
