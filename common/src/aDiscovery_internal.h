// Discovery methods behind aDiscovery_EnumerateModules.
#pragma once

#include "ferrovane/aDiscovery.h"

// USB enumeration through the process-wide libusb context.
uint8_t aDiscovery_EnumerateUSB(aDiscoveryModuleFoundProc callback, void* reference);
