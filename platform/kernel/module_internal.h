// SPDX-License-Identifier: MIT
// Inside the host only: what the window system's hooks need from the module
// loader beyond the public entry points. Not part of the API.
#pragma once
#include <cstdint>

enum : uint32_t { ModuleNameMaxChars = 48 };   // longest name ModuleLoad accepts (its segment name must fit too)

// Truth value: `name` is a name ModuleLoad accepts (plain, short, no path).
uint32_t ModuleNameIsPlain(const char *name);

// Where a loaded module sits in this process and which file it came from, so
// that a procedure recorded as (name, offset) in one process is resolved to
// the same code in another. HostOk or HostErrorInvalidHandle.
uint32_t ModuleQueryIdentity(uint32_t module, uintptr_t *baseAddress, uint64_t *fileDevice, uint64_t *fileInode);

// The handle of module `name` when this process has it loaded, else 0. Takes
// no reference.
uint32_t ModuleFindLoaded(const char *name);
