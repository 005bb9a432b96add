// The request paths the web server keeps for itself: its API routes and the
// files of its pages directory. The router registers its handlers under these
// API paths, and no stream path may take one of them.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The API routes, in the router's registration order.
constexpr const char* web_api_paths[] = {
    "/get_version", "/get_sys",   "/get_adv",    "/get_input",  "/get_output",       "/get_osd",
    "/set_output",  "/set_adv",   "/set_input",  "/set_osd",    "/set_sys",          "/get_status",
    "/up_progress", "/reboot",    "/reset",      "/",           "/set_time",         "/set_misc",
    "/get_wifi",    "/get_record_files", "/threads", "/debug",
};
constexpr size_t web_api_path_count = sizeof web_api_paths / sizeof web_api_paths[0];

bool is_web_api_path(std::string_view path);

// The web pages' directory: "web" beside the program on the box, the box path
// /tmp/web in host mode (where config_save leaves its copies).
std::string web_pages_directory();

// An API route, or the name of a file below the pages directory.
bool is_reserved_web_path(const std::string& path);
