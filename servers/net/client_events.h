// What a client can make the box log, per connection or per request, told
// in summaries of at most one line per kind every 10 s with the addresses
// that caused most, instead of a line each: a flood cannot bury what the
// operator reads, nor fill the saved logs.
#pragma once
#include "servers/net/held_report.h"

#include <string>
#include <string_view>

// Where a wrong login was given.
enum class login_place { web, rtsp, onvif };

// A login that was given and is wrong (a wrong password, a Digest answer
// that is wrong or made up, a refused UsernameToken; not a right answer
// refused only for its count or nonce, which hears stale=true), by the
// client whose event the calling dispatcher delivers. detail tells one
// request's credentials apart: the same request checked twice in one
// delivery counts once. No lock-out, no delay.
void count_wrong_login(login_place where, std::string_view detail = {});
// One more of what (a kind of refusal, "web connections refused: 503 ...")
// caused by the client whose event is delivered now, or by address when
// given.
void count_client_event(const std::string& what, const std::string& address = std::string());
// Writes the lines held since the last of each kind once one is due, even
// if nothing else comes (through report_held_summaries).
void report_held_client_events(held_lines which = held_lines::due);
