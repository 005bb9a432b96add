// What one of an output's containers hands to the next one the output opens.
//
// Each encoding cycle (and each reopen after a failed write) builds a new
// container. A player that stays connected to the MPEG-TS output across it
// would see its times start over and every continuity counter jump. The
// slot keeps this record for the life of the process; the container it
// opens takes it up, so that its times follow on from the last one's and its
// counters run on. Where the new container carries other streams (another
// codec or picture size), its tables get a new version and the first packet
// of each elementary stream is marked discontinuous, as the transport stream
// provides for.
#pragma once
#include <cstdint>
#include <map>
#include <string>

// The transport stream's part: written by the TS muxer when it ends, read
// when the next one starts. Only the slot's thread touches it.
struct ts_continuity {
  bool known = false;             // a container has ended and left its state here
  std::map<int, int> cc_by_pid;   // last continuity counter sent on each PID
  int tables_version = 0;         // version of the last tables sent
  int configured_version = 0;     // the version the settings asked for then
  std::string streams;            // what the tables described: codecs, sizes, PIDs
};

struct output_carry {
  // 90 kHz: where the next container's times begin (the last time written
  // plus one frame); has_time is false before any was written.
  bool has_time = false;
  int64_t next_time = 0;
  // 90 kHz: where the last sound written ended. The sound reaches the
  // muxers a little after the pictures of the same instant: what a new
  // container gets from before this point was heard in the last one.
  int64_t audio_end = 0;
  ts_continuity ts;
};

// The outputs whose containers carry on across a reopen: the continuous TS
// body and the HLS segments made from the same muxer.
bool output_carries_on(int type);
