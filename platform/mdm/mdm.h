// The media control library, libMDM.so, loaded by name "MDM" at run time.
#pragma once
#include <cstdint>

typedef uint32_t (*MciSendCommandProc)(uint16_t deviceId, uint16_t command, uint32_t flags, void *params,
                                       uint16_t userParam);

// Commands, flags and parameter blocks of the waveform audio device.
enum : uint16_t { MciOpen = 1, MciClose = 2, MciPlay = 4, MciStop = 6, MciSet = 12, MciLoad = 22 };
enum : uint32_t {
    MciWait = 0x2,
    MciFrom = 0x4,
    MciOpenTypeId = 0x1000, MciOpenShareable = 0x2000, MciOpenMmioHandle = 0x4000, MciReadOnly = 0x8000,
    MciLoadMmioHandle = 0x4000,
    MciSetAudio = 0x80000, MciSetVolume = 0x1000,
    MciDeviceTypeWaveAudio = 7,
    MciNotifyPassing = 0x0501,   // message to the callback window: the device passes to another user
    MciLosingUse = 1,            // low 16 bits of its second parameter: this user loses the device
};

struct MciGenericBlock { uint32_t Callback; };
struct MciOpenBlock {
    uint32_t Callback;
    uint16_t DeviceId;
    uint16_t Reserved;
    uint32_t DeviceType;
    uint32_t Element;
    uint32_t Alias;
};
struct MciPlayBlock { uint32_t Callback; uint32_t From; };
struct MciSetBlock {
    uint32_t Callback;
    uint32_t Reserved4[2];
    uint32_t AudioChannel;   // 0 = all
    uint32_t Level;          // volume, 0-100
    uint32_t Reserved20[3];
};
struct MciLoadBlock { uint32_t Callback; uint32_t Element; };
static_assert(sizeof(MciGenericBlock) == 4 && sizeof(MciOpenBlock) == 20 && sizeof(MciPlayBlock) == 8 &&
                  sizeof(MciSetBlock) == 32 && sizeof(MciLoadBlock) == 8,
              "device block sizes");
