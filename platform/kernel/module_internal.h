// SPDX-License-Identifier: MIT
// Inside the host only: what the window system's hooks need from the module
// loader beyond the public entry points. Not part of the API.
#pragma once
#include <cstdint>

enum : uint32_t { ModuleNameMaxChars = 48 };   // longest name ModuleLoad accepts (its segment name must fit too)

// Truth value: `name` is a name ModuleLoad accepts (plain, short, no path).
uint32_t ModuleNameIsPlain(const char *name);

// The name under which module `module` exports the procedure at `address`
// (`name`, `nameSizeBytes`). HostOk; HostErrorInvalidHandle when the module
// is not loaded here or does not hold the address; HostErrorProcNotFound
// when the address is not an exported procedure of it; HostErrorBufferOverflow
// when the name does not fit.
uint32_t ModuleQueryProcName(uint32_t module, const void *address, char *name, uint32_t nameSizeBytes);

// The handle of module `name` when this process has it loaded, else 0. Takes
// no reference.
uint32_t ModuleFindLoaded(const char *name);
