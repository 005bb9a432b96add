// The heads of the HTTP media bodies.
#include "servers/web/http_stream_heads.h"

#include "servers/web/http_stream.h"

#include <cstdio>

// Holds the response texts by position: the head_ constants index this array, so an entry must not
// move without its constant. Entries 3 to 6 contain %zu and need format_head to fill in the
// length, while the others are complete as they stand. Entries 7 to 12 are paths, not heads. The
// boundary named in entry 14 must match the one that opens each part in entry 6, or clients cannot
// split the pictures.
const char* const http_stream_headers[15] = {
    "HTTP/1.1 200 OK\r\nContent-Type: video/flv\r\nServer: Box\r\nConnection: close\r\nPragma: no-cache\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\nAccess-Control-Allow-Origin: *\r\n\r\n",
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: video/mp4; charset=utf-8\r\n"
    "Keep-Alive: timeout=15, max=100\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 16384\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\n",
    "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %zu\r\nContent-Type: application/octet-stream\r\n"
    "Access-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n",
    "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nContent-Type: image/jpeg\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Box\r\n\r\n",
    // "Pramga" is how the box has always spelled it.
    "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %zu\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
    "Cache-Control: no-cache, must-revalidate\r\nAccess-Control-Allow-Origin: *\r\nPramga: no-cache\r\n"
    "Connection: keep-alive\r\n\r\n",
    "--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n",
    "/onvif/services",
    "/onvif/device_service",
    "/onvif/Media",
    "/onvif/imaging",
    "/onvif/events",
    "/onvif/ptz",
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Box\r\n\r\n",
    "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Type: multipart/x-mixed-replace;boundary=mjpeg88888888\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Box\r\nConnection: keep-alive\r\n\r\n",
};

// The index must be 0 to 14, as it is not checked. An entry without %zu ignores the length and
// comes back unchanged; head_part with 25000 yields "Content-Length: 25000". Text beyond 511
// characters would be cut, so a longer head needs a larger buffer.
std::string format_head(int index, size_t length) {
  char text[512];
  std::snprintf(text, sizeof text, http_stream_headers[index], length);
  return text;
}
