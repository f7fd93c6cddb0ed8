// SPDX-License-Identifier: MIT
// Owns an object window in its own process: prints "window HANDLE" and
// then serves its queue, printing "got MESSAGE PARAM1" for each message the
// window procedure receives, until the quit message arrives.
#include "platform/window/window.h"

#include <stdio.h>

static uint32_t OwnerProc(uint32_t window, uint32_t message, uint32_t param1, uint32_t param2)
{
    (void)window, (void)param2;
    printf("got %u %u\n", message, param1);
    fflush(stdout);
    return 1;
}

int main()
{
    uint32_t anchor = WindowInitialize(0);
    uint32_t queue = WindowQueueCreate(anchor, 0);
    if (!anchor || !queue || !WindowClassRegister(WindowQueryAnchor(WindowDesktop), "OwnerClass", OwnerProc, 0, 8))
        return 1;
    uint32_t window = WindowCreate(WindowObjectRoot, "OwnerClass", "", WindowStyleVisible, 0, 0, 0, 0,
                                   WindowObjectRoot, WindowPlaceTop, 1, nullptr, nullptr);
    if (!window)
        return 1;
    printf("window %u\n", window);
    fflush(stdout);
    QueueMessage m;
    while (WindowGetMessage(anchor, &m, 0, 0, 0))
        WindowDispatchMessage(anchor, &m);
    printf("quit\n");
    WindowDestroy(window);
    WindowQueueDestroy(queue);
    WindowTerminate(anchor);
    return 0;
}
