// Servers that are not built yet.
#include "servers/servers.h"

void start_discover() {}
