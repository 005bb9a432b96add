// Every summary of what clients caused, written together: the table's
// refusals and ends, client events, wrong logins and why connections ended.
#pragma once
#include "servers/net/held_report.h"

// Writes the lines due now (every second, on the supervision thread), or at
// the orderly stop, once the servers have stopped, every line that still
// holds a count, so nothing counted goes untold.
void report_held_summaries(held_lines which = held_lines::due);
