// Servers that are not built yet.
#include "servers/servers.h"

