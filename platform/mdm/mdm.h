// The media control library, libMDM.so, loaded by name "MDM" at run time.
#pragma once
#include <cstdint>

typedef uint32_t (*MciSendCommandProc)(uint16_t deviceId, uint16_t command, uint32_t flags, void *params,
                                       uint16_t userParam);
