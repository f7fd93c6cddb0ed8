// SPDX-License-Identifier: MIT
// One way into the X server for every thread of the shell: see x_connect.h.
#include "shell/x_connect.h"

#include <pthread.h>

static pthread_mutex_t ConnectLock = PTHREAD_MUTEX_INITIALIZER;

xcb_connection_t *ShellXConnect(const char *display, int *screen)
{
    pthread_mutex_lock(&ConnectLock);
    xcb_connection_t *connection = xcb_connect(display, screen);
    pthread_mutex_unlock(&ConnectLock);
    return connection;
}
