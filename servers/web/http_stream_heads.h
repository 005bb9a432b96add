// The heads of the HTTP media bodies: which text each body starts with.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

enum { head_flv = 0, head_fmp4 = 1, head_segment = 3, head_jpeg = 4, head_m3u8 = 5, head_part = 6, head_ts = 13,
       head_mjpeg = 14 };

// The head at index, with the body's length put in where it names one.
std::string format_head(int index, size_t length);

// Before the first picture exists there is nothing to send: an empty 200 would
// read as a broken JPEG, 503 says "try again".
constexpr std::string_view no_picture_yet =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n";
