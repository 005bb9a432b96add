// Per-connection limits of the socket service: how much one connection may
// have queued.
#pragma once
#include <cstdint>

// Media and stream data (anything a producer pushes) stops being queued while
// more than this many bytes wait on the connection.
constexpr int64_t media_pending_limit = 3145728;
// While more than this many bytes of replies wait, the connection reads no
// further request and its server takes up none of those already received.
constexpr int64_t reply_pending_limit = 3145728;
