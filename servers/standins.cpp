// Servers that are not built yet.
#include "servers/servers.h"

int start_rtsp() { return 0; }
void start_discover() {}
void rtsp_close_all() {}
