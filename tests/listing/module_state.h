// A virtual module's state as the listing tests describe it: the identity
// fields the listing shows, one address for the module and its router.
#pragma once

#include <cstdint>
#include <string>

#include "vmodule/State.h"

inline vmodule::ModuleState State(uint32_t serial, uint8_t model, uint32_t version, uint32_t build,
                                  const std::string& name, uint8_t address = 2)
{
    vmodule::ModuleState state;
    state.serial = serial;
    state.model = model;
    state.version = version;
    state.build = build;
    state.name = name;
    state.address = address;
    state.router = address;
    return state;
}
