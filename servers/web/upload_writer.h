// The upload writer: stores one accepted upload on its own thread and does
// the follow-up work its kind asks for, one upload at a time.
#pragma once
#include <memory>
#include <string>

#include "servers/web/upload_destination.h"
#include "servers/web/upload_progress.h"

// Dispatcher thread: starts the writer for one file. When the previous
// writer is still busy 10 ms later, the new upload is dropped with
// upload_no_part as its progress. The data is the writer's own copy; the
// progress goes through the upload's ticket.
void upload_writer_start(const progress_ticket& progress, const upload_target& target,
                         std::shared_ptr<const std::string> data);

// Waits for a writer that is still running (tests, and process exit).
void upload_writer_wait();

// Follow-up work after the file is on disk, on the writer's thread; 0 or a
// negative upload_result code. The path is the destination's box path.
int upload_follow_up(const upload_target& target);
// The box path the writer stores the data at: the destination, or for a
// certificate or key the file beside it that waits for the other half.
std::string upload_write_path(const upload_target& target);
