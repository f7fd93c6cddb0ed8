// SPDX-License-Identifier: MIT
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

#define MDM_API extern "C" __attribute__((visibility("default")))

// Results of mciSendCommand: 0, or one of these error numbers.
enum : uint32_t {
    MdmOk = 0,
    MdmErrorInvalidDeviceId = 5001,    // no open device has this id (or an open was given one)
    MdmErrorUnknownCommand = 5002,     // a command number the device does not take
    MdmErrorBadFlags = 5003,           // a flag the command does not take, or a required one missing
    MdmErrorInvalidBlock = 5004,       // the parameter block is null or not readable/writable
    MdmErrorDeviceType = 5005,         // a device type other than waveform audio
    MdmErrorInvalidElement = 5006,     // the element is not an open file-I/O element
    MdmErrorNoElement = 5007,          // play on a device without an element
    MdmErrorOutOfRange = 5008,         // a start position past the end, or an audio channel not 0-8
    MdmErrorTooManyDevices = 5009,     // every device slot of this process is open
    MdmErrorDeviceBusy = 5010,         // another live user holds the device unshared
    MdmErrorDeviceLost = 5011,         // another user took the device from this one
    MdmErrorOutput = 5012,             // the audio output could not be opened or written
    MdmErrorOutputSetting = 5013,      // TOLV_AUDIO names no known output
    MdmErrorNoFileIo = 5014,           // the file-I/O library or its element entries are missing
    MdmErrorSession = 5015,            // the session's audio device record is unavailable
    MdmErrorResources = 5016,          // no thread for the play could be started
    MdmErrorElementRead = 5017,        // the element could not be rewound to its start
    MdmErrorOutputLost = 5018,         // the audio output went away mid-play (a sound server ended)
    MdmErrorSoundServer = 5019,        // no sound server answers (pulse output)
    MdmErrorNotKept = 5020,            // the output keeps no sounds of its own (only pulse does)
};

MDM_API uint32_t mciSendCommand(uint16_t deviceId, uint16_t command, uint32_t flags, void *params,
                                uint16_t userParam);
// What the sound that the next open or load of this thread plays is, for
// outputs that tell a sound server (pulse: event.id, event.description):
// an event id such as "alarm-8" and a description, each null or at most 127
// bytes (longer ones are cut). Taken by that command, then forgotten.
typedef void (*MdmSetEventPropertiesProc)(const char *eventId, const char *description);
MDM_API void MdmSetEventProperties(const char *eventId, const char *description);
// The audio output that a device open would use (TOLV_AUDIO, else pulse when
// a sound server answers, else alsa), in `name` (`nameSizeBytes`, may be
// null) as "kind" or "kind:target". With `openOutput` 1 it is also opened
// for a mono 22050 Hz stream and closed again, writing no frame (a wav:
// file is only checked: an existing file opens for writing, or its
// directory takes a new one; nothing is created): whether a wave could be
// played now. MdmOk, MdmErrorOutputSetting, MdmErrorOutput (no such device
// or file, or busy past the open's wait), MdmErrorSoundServer. With
// `openOutput` 1 it blocks for the open, at most a few seconds. Any thread.
typedef uint32_t (*MdmCheckOutputProc)(uint32_t openOutput, char *name, uint32_t nameSizeBytes);
MDM_API uint32_t MdmCheckOutput(uint32_t openOutput, char *name, uint32_t nameSizeBytes);
// Names the program the calling thread's next open or load plays for (a
// sound server shows it as the stream's application): its name, process id
// and executable's name; null or 0 leave each unsaid. Taken and forgotten
// by that open or load, as the event properties are.
typedef void (*MdmSetEventSourceProc)(const char *applicationName, uint32_t processId, const char *binary);
MDM_API void MdmSetEventSource(const char *applicationName, uint32_t processId, const char *binary);
// Preloading. The sound of an element that stays open (a preloaded alarm
// sound) is handed to the output that TOLV_AUDIO names, when that output
// keeps sounds of its own (pulse: the sound server's sample cache, under a
// name private to the session and to `eventId`, such as "alarm-3"; a sound
// preloaded again under the same event id replaces it). A device opened or
// loaded with the element then plays it with one request to the server and
// no stream, until MdmForgetElement, which also removes it from the server.
// Neither waits on a server; the preload reads the element's frames (on a
// thread of the library's own). 0, MdmErrorNotKept (nothing to do for this
// output), or another error (the element then plays through streams).
typedef uint32_t (*MdmPreloadElementProc)(uint32_t element, const char *eventId, const char *description);
MDM_API uint32_t MdmPreloadElement(uint32_t element, const char *eventId, const char *description);
// Forgets what MdmPreloadElement kept of `element`; nothing when it kept
// nothing. Called before the element is closed.
typedef void (*MdmForgetElementProc)(uint32_t element);
MDM_API void MdmForgetElement(uint32_t element);
// A short English text for a result of mciSendCommand ("unknown error" for others).
MDM_API const char *MdmErrorText(uint32_t result);

// Checks TOLV_AUDIO as a play would read it, for a start that refuses a
// broken setting: MdmOk; MdmErrorOutputSetting when it is none of pulse,
// pulse:SINK, alsa, alsa:PCM, wav:FILE, null; MdmErrorOutput when the FILE
// of wav:FILE cannot be opened for writing (it is created when missing).
// `problem` (may be null) receives a sentence on what is wrong.
typedef uint32_t (*MdmCheckOutputSettingProc)(char *problem, uint32_t problemSizeBytes);
MDM_API uint32_t MdmCheckOutputSetting(char *problem, uint32_t problemSizeBytes);

// How many periods the audio output of this process could not write (a
// full disk under wav:FILE) since the library was loaded.
typedef uint32_t (*MdmLostOutputWritesProc)(void);
MDM_API uint32_t MdmLostOutputWrites(void);
