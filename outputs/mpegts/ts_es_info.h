// PMT entries (stream_type and descriptors) of the muxer's elementary streams.
#pragma once
#include "outputs/mpegts/ts_mux.h"

namespace mpegts {

// The PMT entry of one stream. With `log_private` the warning about streams
// muxed as private data is logged (done once, at set-up).
es_info describe_stream(AVFormatContext* s, const ts_mux_context& opt, const ts_mux_stream& ts, bool log_private);

}  // namespace mpegts
