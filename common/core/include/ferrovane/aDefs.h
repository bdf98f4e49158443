// Module model numbers and their short names.
#pragma once

#include <cstdint>

// Short product name of a model number (4 to 27); "Unknown" for any other.
// Static storage.
const char* aDefs_GetModelName(uint32_t model);
