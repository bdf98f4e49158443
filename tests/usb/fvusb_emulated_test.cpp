#include "EmulatedModule.h"
