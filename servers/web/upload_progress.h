// Progress of the uploads by upload id, as /up_progress reports it.
//
// 0 to 50 while the body arrives, 50 to 99 while the writer stores the file,
// 100 when the file and its follow-up work are done, a negative result code
// when the upload failed. An upload that has been let in (its login proved)
// takes its id with progress_begin, and from then on only that upload writes
// the entry, through its ticket; a later upload under the same id takes the
// entry over, and the earlier one's writes go nowhere. A request refused
// before it became an upload (no login, another site, a body too large) never
// touches an entry: its code goes to a short list of the last refusals, read
// only for an id that no upload holds. The table is bounded: ids longer than
// max_upload_id_length are not kept, and the oldest of max_upload_entries
// uploads makes room for a new one. Any thread may call these.
#pragma once
#include <cstddef>
#include <cstdint>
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

// The right of one upload to write its id's entry. serial 0: no entry (an
// id too long to keep, or no upload).
struct progress_ticket {
  std::string id;
  uint64_t serial = 0;
};

// An admitted upload takes the id: its entry reads 0 until it writes.
progress_ticket progress_begin(const std::string& id);
// Stores the value when the ticket still holds its entry.
void progress_set(const progress_ticket& ticket, int value);
// A request refused before it became an upload.
void progress_refuse(const std::string& id, int code);
int progress_get(const std::string& id);
// Whether an upload that has been let in holds the id's entry.
bool progress_held(const std::string& id);
// Ids held, uploads and refusals together.
size_t progress_entry_count();

// The /up_progress body for a value: "1" when done, "0.NN" while running,
// the value itself when 0 or negative.
std::string progress_text(int value);
