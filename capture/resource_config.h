// The Lua resource file of test_encode, filled in from the firmware's template.
#pragma once
#include <cstdint>
#include <string>

// Fills ./config_t0.lua (no signal) or ./config_t1.lua (live) into
// ./config0.lua or ./config1.lua in the firmware's working directory.
void write_resource_config();

// Replaces every occurrence of the placeholder, left to right, without
// rescanning inserted text.
void replace_placeholder(std::string& text, const std::string& placeholder, int value);
void replace_placeholder(std::string& text, const std::string& placeholder, uint32_t value);
void replace_placeholder(std::string& text, const std::string& placeholder, const std::string& value);

// Where a file of the firmware's working directory lives: the file name as is
// on the board; under the root in host mode, which keeps the working
// directory there.
std::string working_dir_path(const std::string& name);
