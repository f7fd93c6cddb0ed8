// SPDX-License-Identifier: MIT
// The window system's own warning, note and error tones, for alarms that
// sounded nothing else. The system values are read at every call, so a
// change the user makes takes effect at the next alarm.
#include "output/fallback.h"
#include "platform/speaker/speaker.h"
#include "platform/window/window.h"

uint32_t PlayFallbackTone(uint32_t alarmCode)
{
    if (WindowSystemValue(WindowDesktop, SystemValueAlarmsEnabled) == 0)
        return 1;
    if (alarmCode > 2)
        return 1;
    int32_t frequency = WindowSystemValue(WindowDesktop, SystemValueWarningFrequency + alarmCode);
    int32_t duration = WindowSystemValue(WindowDesktop, SystemValueWarningDuration + alarmCode);
    SpeakerBeep(uint32_t(frequency), uint32_t(duration));
    return 1;
}

uint32_t FallbackToneDurationMs(uint32_t alarmCode)
{
    if (alarmCode > 2 || WindowSystemValue(WindowDesktop, SystemValueAlarmsEnabled) == 0)
        return 0;
    int32_t duration = WindowSystemValue(WindowDesktop, SystemValueWarningDuration + alarmCode);
    return duration > 0 ? uint32_t(duration) : 0;
}
