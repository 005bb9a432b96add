// Loading and saving the configuration record as box.ini files.
#pragma once
#include "core/config/box_config.h"

#include <cstdint>
#include <string>

// The configuration directory, "/box/" (a box path).
std::string config_dir();

// Start-up load on the main thread: removes temporary files an interrupted
// save left behind, then defaults, "/box/box_persistent.ini", "/box/box.ini"
// (logging when it is missing, unreadable, empty or holds no setting),
// config_validate, settle_repeated_ports, config_save.
void config_load();

// What config_read_file found; error is the errno of a failed open or read.
struct ini_read {
  enum state_t { read, missing, unreadable, empty, no_setting } state;
  int error;
};

// Writes the default of every key and the derived identity (MAC, device
// number, host name, access-point name, Wi-Fi and 4G presence).
void config_set_defaults();

// Reads one box.ini file (a box path) into the record. A missing file, a
// missing key or a value that does not convert leaves the field as it was; a
// number outside its key's range is put right as the key table says (logged).
// An empty value leaves numbers, lists and secrets as they were; other text
// fields take it, so a saved empty text loads back empty. A text value holding CR or NUL is refused, except that a secret
// drops those bytes and keeps the rest (logged without the value). A serial
// command list present in the file replaces the list read before (so lists
// from both files do not add up at every start). A byte-order mark before the
// first line is skipped; the first line of a key wins; a last line without a
// line end is read (and logged). Every line not taken, other than
// comments and empty lines, is logged with its number and key, never a value.
ini_read config_read_file(const std::string& box_path);

// Writes "/tmp/web/box_persistent.ini", "/tmp/web/box.ini" (every key but
// "mac") and, only when its text changes, "/box/box.ini" (with the "mac:" line),
// each atomically with mode 0600, then runs "sync". False when any file could
// not be written. Any thread, never while holding the configuration's lock:
// the text is copied under the lock, which is let go before the files are
// written. Saves are serialised and a save never replaces the files with an
// older copy than one already written.
bool config_save();

// The box.ini text of the record without the "mac:" line.
std::string config_ini_text();

// Writes text to a box path atomically (mode 0600) unless the file already
// holds exactly that text ("%s has the same content." is logged then).
bool write_file_if_changed(const std::string& box_path, const std::string& text);

// "1,3,255," for the list 1, 3, 255.
std::string join_ints(const byte_list& list);
// Appends the numbers of a "1,3,255," text (each taken modulo 256) to the list.
void parse_byte_list(const std::string& text, byte_list& list);

// The one number rule of box.ini values and setter parameters: a number is a
// whole text made of an optional '-' and decimal digits, nothing else (no
// sign '+', no blank, no base prefix), its magnitude at most 4294967295. False
// for any other text. Whether the number fits a field is the caller's test.
bool parse_whole_number(const std::string& text, int64_t& out);
// Number conversions of box.ini values; false leaves out untouched.
bool parse_ini_u32(const std::string& value, uint32_t& out);
bool parse_ini_i32(const std::string& value, int32_t& out);
