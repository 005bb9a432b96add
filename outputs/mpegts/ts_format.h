// The system's own MPEG-TS muxer as a libavformat output format.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

// The muxer's format table. Output slots pass this pointer to
// avformat_alloc_output_context2; asking for "mpegts" by name would give
// libavformat's own muxer instead.
const AVOutputFormat* own_mpegts_format();
