// A TS container taking up where the output's last one ended, and leaving
// its own state for the next (see outputs/output_carry.h).
#pragma once
#include "outputs/mpegts/ts_mux.h"
#include "outputs/output_carry.h"

namespace mpegts {

// At the start of a container, after its streams and tables have their PIDs:
// continuity counters run on from the last container's; tables keep their
// version while they describe the same streams, and take the next one (with
// the first packet of every elementary stream marked discontinuous) when
// they do not. Nothing changes before any container has ended.
void take_up(ts_mux_state& m, const ts_continuity& carry);
// At the end of a container.
void leave(const ts_mux_state& m, ts_continuity& carry);

}  // namespace mpegts
