// SPDX-License-Identifier: MIT
// The device notification window: an object window that closes the audio
// device when another program takes it, and whose message loop ends the
// window thread when the quit message arrives from the service process's
// detach.
#include "output/notify.h"
#include "output/playback.h"
#include "platform/kernel/kernel.h"
#include "platform/mdm/mdm.h"
#include "platform/window/window.h"
#include "record/handoff.h"

uint32_t NotifyWindowProc(uint32_t window, uint32_t message, uint32_t param1, uint32_t param2)
{
    if (message == MciNotifyPassing) {
        // The close runs later, on the dispatch of our own message, not
        // inside the device's notice.
        if ((param2 & 0xFFFF) == MciLosingUse)
            WindowPostMessage(window, MessageUser, 0, 0);
        return 1;
    }
    if (message == MessageUser) {
        CloseWaveDevice();
        return 1;
    }
    return WindowDefaultProc(window, message, param1, param2);
}

void NotifyWindowThread(void)
{
    uint32_t anchor = WindowInitialize(0);
    uint32_t queue = WindowQueueCreate(anchor, 0);
    WindowQueueExemptShutdown(queue, 1);
    WindowClassRegister(WindowQueryAnchor(WindowDesktop), NotifyWindowClass, NotifyWindowProc, 0, 8);
    Shared->NotifyWindow = WindowCreate(WindowObjectRoot, NotifyWindowClass, "", WindowStyleVisible, 0, 0, 0, 0,
                                        WindowObjectRoot, WindowPlaceTop, 1, nullptr, nullptr);
    ThreadSetPriority(PriorityClassTimeCritical, 0);
    // A stop that came before the window existed posted its quit to window
    // 0; both run flags at 0, or the service's stop request, tell this
    // thread the service has stopped.
    uint32_t stopped = (Shared->DispatcherRunning == 0 && Shared->PlayerRunning == 0) || ServiceStopRequested();
    if (Shared->NotifyWindow != 0 && !stopped) {
        QueueMessage message;
        while (WindowGetMessage(anchor, &message, 0, 0, 0))
            WindowDispatchMessage(anchor, &message);
    }
    if (Shared->NotifyWindow != 0) {
        WindowDestroy(Shared->NotifyWindow);
        Shared->NotifyWindow = 0;
    }
    if (queue != 0)
        WindowQueueDestroy(queue);
    if (anchor != 0)
        WindowTerminate(anchor);
    ThreadEnd(0);
}
