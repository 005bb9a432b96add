// Device services that are not built yet.
#include "device/device_services.h"

void empty_startup_hook() {}
void start_wifi() {}
void start_g4() {}
