// The places of the frame routers, with nothing installed until a consumer starts.
#include "capture/frame_sink.h"

namespace {

// Never freed: the producers may still read them while the process exits.
installed_record<frame_sink>& place_record(frame_sink_place place) {
  static auto* places = new installed_record<frame_sink>[frame_sink_place_count];
  return places[int(place)];
}

}  // namespace

void install_frame_sink(frame_sink_place place, const frame_sink& sink) { place_record(place).install(sink); }

frame_sink_reading current_frame_sink(frame_sink_place place) { return place_record(place).read(); }
