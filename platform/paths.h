// Box paths: every absolute path of the box goes through box_path().
#pragma once
#include <string>
#include <string_view>

namespace platform {

// The directory box paths live under: "" on the board; in host mode
// $ENCODERD_ROOT, or ./encoderd-root when unset (created on first use).
const std::string& box_root();

// Maps an absolute box path ("/box/box.ini") to where it lives on this
// machine. Relative paths are returned unchanged.
std::string box_path(std::string_view path);

// Creates every missing directory of a box path's parent (mode 0755).
bool make_parent_dirs(const std::string& real_path);

// Test builds only; host mode only: points the root somewhere else (tests give
// each case its own root). An empty value goes back to the environment's choice.
void set_box_root_for_tests(const std::string& root);

bool is_host_mode();

}  // namespace platform
