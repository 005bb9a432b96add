// The summaries' one flush.
#include "servers/net/held_summaries.h"

#include "servers/net/client_events.h"
#include "servers/net/conn_admission.h"
#include "servers/net/end_report.h"

// Passes the same choice to three reporters in turn; a summary not called here misses this flush.
void report_held_summaries(held_lines which) {
  report_held_connection_ends(which);
  report_held_admissions(which);
  report_held_client_events(which);
}
