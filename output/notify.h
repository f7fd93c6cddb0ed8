// SPDX-License-Identifier: MIT
// The device notification window and its thread.
#pragma once
#include "record/state.h"

#define NotifyWindowClass "SysSoundsNotifyWnd"
void NotifyWindowThread(void);
uint32_t NotifyWindowProc(uint32_t window, uint32_t message, uint32_t param1, uint32_t param2);
