// Progress of the uploads by upload id, as /up_progress reports it.
//
// 0 to 50 while the body arrives, 50 to 99 while the writer stores the file,
// 100 when the file and its follow-up work are done, a negative result code
// when the upload failed. A later upload under the same id overwrites its
// value. The table is bounded: ids longer than max_upload_id_length are not
// kept, the oldest of max_upload_entries uploads makes room for a new one,
// and a result code for an id the table does not hold (a request refused
// before it became an upload: no login, a refused size or name) goes to a
// short list of the last refusals instead. Any thread may call these.
#pragma once
#include <cstddef>
#include <string>

constexpr size_t max_upload_id_length = 64;
constexpr size_t max_upload_entries = 32;
constexpr size_t max_upload_refusals = 8;

// Result codes stored as an upload's progress.
enum upload_result : int {
  upload_ok = 0,
  upload_no_part = -1,        // no "upgrade" file part; writer busy; destination unwritable; follow-up failed
  upload_no_name_end = -2,    // the file name has no closing quote
  upload_no_data = -3,        // no blank line after the part header
  upload_no_boundary = -4,    // the closing boundary never comes (a truncated body)
  upload_login = -5,          // the request does not prove the login
  upload_bad_name = -6,       // not one of the accepted file names
  upload_logo_too_big = -9,   // a logo picture over its size limit
  upload_no_space = -10,      // not enough room, or larger than any upload may be
  upload_bad_head = -12,      // the request head cannot be parsed
};

int progress_get(const std::string& id);
void progress_set(const std::string& id, int value);
// Ids held, uploads and refusals together.
size_t progress_entry_count();

// The /up_progress body for a value: "1" when done, "0.NN" while running,
// the value itself when 0 or negative.
std::string progress_text(int value);
