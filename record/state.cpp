// SPDX-License-Identifier: MIT
// The two records' storage and their initial images.
#include "record/state.h"

#include <cstring>

SharedSegment *SharedData = nullptr;
SharedServiceState *Shared = nullptr;
ProcessLocalState Local;

// The shared record as the first process to load the library finds it.
const SharedSegment SharedInitialImage = {
    SharedSegmentMagic,
    SharedSegmentLayout,
    0, // RequestSequence
    0, // AnswerWord
    0, // ServiceClaim
    {
        0, // AttachCount
        0, // ServiceProcessId
        0, // DispatcherThreadId
        0, // PlayerThreadId
        0, // NotifyWindowThreadId
        0, // NotifyWindow
        1, // DispatcherRunning
        1, // PlayerRunning
        0, // RequestHandled
        0, // CurrentWaveHandle
        0, // CurrentWaveMemory
        0, // DeviceId
        0, // CurrentWaveOwned
        0, // FirstPlayError
        0, // RequestEvent (created reset by the first attach)
        0, // PlayerEvent (created reset)
        0, // AnswerEvent (created posted)
        0, // ReadyEvent (created reset)
        0, // RequestCode
        0, // PlaybackMutex (created unowned)
        0, // DeviceMutex (created unowned)
        0, // HookMutex (created unowned)
    },
    {{0, 0}, {0, 0}}, // Requests: code and raiser of each number parity
    0, // DispatcherBusy
    0, // BusyUntilMs
};

// The per-process record as every process starts with it.
void ResetProcessLocalState(void)
{
    memset(&Local, 0, sizeof Local);
    Local.ModuleHandle = 0;
    Local.ProfileHandle = 0;
    Local.SoundsEnabled = 1;
    Local.ApplyVolumeToAll = 1;
    Local.MasterVolume = 70;
}
