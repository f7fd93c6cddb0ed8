// SPDX-License-Identifier: MIT
// The window system: the alarm call and its system-wide hooks, the system
// values, and object windows with message queues that live in the session,
// so that any thread of any process of the session can post to a window.
#pragma once
#include "platform/kernel/host.h"

enum : uint32_t {
    WindowDesktop = 1,          // the desktop window
    WindowObjectRoot = 2,       // parent and owner of object windows
    WindowPlaceTop = 3,         // placement: on top of its siblings
    HookKindAlarm = 22,
    MessageQuit = 0x2A,
    MessageUser = 0x1000,
    WindowStyleVisible = 0x80000000u,
};

// System values.
enum : uint32_t {
    SystemValueAlarmsEnabled = 6,
    SystemValueWarningFrequency = 13, SystemValueNoteFrequency = 14, SystemValueErrorFrequency = 15,
    SystemValueWarningDuration = 16, SystemValueNoteDuration = 17, SystemValueErrorDuration = 18,
};

typedef uint32_t (*WindowProc)(uint32_t window, uint32_t message, uint32_t param1, uint32_t param2);
typedef uint32_t (*AlarmHookProc)(uint32_t anchor, uint32_t alarmCode);

struct QueueMessage {
    uint32_t Window;
    uint32_t Message;
    uint32_t Param1;
    uint32_t Param2;
    uint32_t TimeMs;   // monotonic milliseconds when posted
};

// ---- Per-thread window use ----------------------------------------------------------

// Starts window use on the calling thread: its anchor, or 0 on failure.
HOST_API uint32_t WindowInitialize(uint32_t options) HOST_SYMBOL(WindowInitialize);
HOST_API uint32_t WindowTerminate(uint32_t anchor) HOST_SYMBOL(WindowTerminate);   // truth value
// The anchor of a window's thread; for the desktop window, the desktop anchor.
HOST_API uint32_t WindowQueryAnchor(uint32_t window) HOST_SYMBOL(WindowQueryAnchor);

// ---- Queues, classes, windows --------------------------------------------------------

// Creates the calling thread's queue (`size` 0 = default): the queue handle or 0.
HOST_API uint32_t WindowQueueCreate(uint32_t anchor, int32_t size) HOST_SYMBOL(WindowQueueCreate);
HOST_API uint32_t WindowQueueDestroy(uint32_t queue) HOST_SYMBOL(WindowQueueDestroy);               // truth value
HOST_API uint32_t WindowQueueExemptShutdown(uint32_t queue, uint32_t exempt) HOST_SYMBOL(WindowQueueExemptShutdown);   // truth value
// Registers a class for this process: truth value.
HOST_API uint32_t WindowClassRegister(uint32_t anchor, const char *className, WindowProc proc, uint32_t classStyle,
                                      uint32_t windowWordBytes) HOST_SYMBOL(WindowClassRegister);
// Creates an object window owned by the calling thread: its handle, or 0.
HOST_API uint32_t WindowCreate(uint32_t parent, const char *className, const char *text, uint32_t style, int32_t x,
                               int32_t y, int32_t cx, int32_t cy, uint32_t owner, uint32_t placement, uint32_t id,
                               const void *controlData, const void *presentationParams) HOST_SYMBOL(WindowCreate);
HOST_API uint32_t WindowDestroy(uint32_t window) HOST_SYMBOL(WindowDestroy);   // truth value

// Blocks for the next message of the calling thread's queue. Returns 0 when it
// is the quit message (which is then in `*message`), else 1.
HOST_API uint32_t WindowGetMessage(uint32_t anchor, QueueMessage *message, uint32_t window, uint32_t first,
                                   uint32_t last) HOST_SYMBOL(WindowGetMessage);
// Calls the window's class procedure: its reply (0 for a window not ours).
HOST_API uint32_t WindowDispatchMessage(uint32_t anchor, const QueueMessage *message) HOST_SYMBOL(WindowDispatchMessage);
// Posts to any window of the session: truth value. Window 0, a destroyed
// window and a full queue fail and change nothing.
HOST_API uint32_t WindowPostMessage(uint32_t window, uint32_t message, uint32_t param1, uint32_t param2) HOST_SYMBOL(WindowPostMessage);
HOST_API uint32_t WindowDefaultProc(uint32_t window, uint32_t message, uint32_t param1, uint32_t param2) HOST_SYMBOL(WindowDefaultProc);

// ---- Alarms, hooks, system values -------------------------------------------------------

// Raises an alarm on this thread: calls the installed alarm hooks, newest
// first, until one returns nonzero (loading a hook's module into this process
// when needed). When none takes it, sounds the window system's own tone for
// codes 0, 1 and 2. Returns 1 when a hook took it or a tone sounded, else 0.
HOST_API uint32_t WindowAlarm(uint32_t window, uint32_t alarmCode) HOST_SYMBOL(WindowAlarm);
// Installs a system-wide hook. `queue` 0 = whole system; `module` is the
// procedure's module as the loader gave it. Truth value.
HOST_API uint32_t WindowHookInstall(uint32_t anchor, uint32_t queue, uint32_t kind, AlarmHookProc proc,
                                    uint32_t module) HOST_SYMBOL(WindowHookInstall);
HOST_API uint32_t WindowHookRelease(uint32_t anchor, uint32_t queue, uint32_t kind, AlarmHookProc proc,
                                    uint32_t module) HOST_SYMBOL(WindowHookRelease);
// Who serves alarms now: 1 when a live system-wide alarm hook is installed
// in the session, with the newest one's module name (cut to
// `nameSizeBytes`) and its installer's process id (0 when unknown); 0 when
// none is. Reads the hook table only: nothing is raised or loaded.
HOST_API uint32_t WindowAlarmHookOwner(char *moduleName, uint32_t nameSizeBytes, uint32_t *processId)
    HOST_SYMBOL(WindowAlarmHookOwner);
// A system value, read afresh from <prefix>/system.ini ([System] key=value)
// at every call, with defaults for absent or bad values; 0 for unknown indices.
HOST_API int32_t WindowSystemValue(uint32_t window, uint32_t index) HOST_SYMBOL(WindowSystemValue);
