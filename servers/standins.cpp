// Servers that are not built yet.
#include "servers/servers.h"

int start_web() { return 0; }
int start_rtsp() { return 0; }
void start_discover() {}
void web_close_all() {}
void rtsp_close_all() {}
