// Device services that are not built yet.
#include "device/device_services.h"

void start_broadcast() {}
void start_sap() {}
