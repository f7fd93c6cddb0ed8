// SPDX-License-Identifier: MIT
// The desktop's sound settings of this process: one record under a lock,
// written by the shell's watch thread, read by the service at each alarm.
#include "platform/desktop/desktop_settings.h"
#include "platform/desktop/soundtheme.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <pthread.h>

static pthread_mutex_t SettingsLock = PTHREAD_MUTEX_INITIALIZER;
static DesktopSoundSettings Settings;   // guarded by SettingsLock
static std::atomic<uint32_t> EventSoundsOn{1};
static std::atomic<uint32_t> Generation{0};
static std::atomic<void (*)(void)> Wake{nullptr};

HOST_API void DesktopSettingsPublish(const DesktopSoundSettings *settings)
{
    DesktopSoundSettings next;
    memset(&next, 0, sizeof next);
    if (settings != nullptr) {
        next = *settings;
        next.ThemeName[DesktopThemeNameBytes - 1] = 0;
        next.Origin[DesktopOriginBytes - 1] = 0;
    }
    pthread_mutex_lock(&SettingsLock);
    bool themeChanged = next.HaveThemeName != Settings.HaveThemeName || strcmp(next.ThemeName, Settings.ThemeName) != 0;
    Settings = next;
    EventSoundsOn = !next.HaveEventSounds || next.EventSounds != 0;
    if (themeChanged)
        Generation++;
    pthread_mutex_unlock(&SettingsLock);
    if (void (*wake)(void) = Wake.load())
        wake();
}

HOST_API void DesktopSettingsCurrent(DesktopSoundSettings *settings)
{
    pthread_mutex_lock(&SettingsLock);
    *settings = Settings;
    pthread_mutex_unlock(&SettingsLock);
}

HOST_API uint32_t DesktopEventSoundsEnabled(void) { return EventSoundsOn.load(); }

HOST_API uint32_t DesktopSettingsGeneration(void) { return Generation.load(); }

HOST_API void DesktopSettingsSetWake(void (*wake)(void)) { Wake = wake; }

static bool IsDesktopKeyword(const char *value)
{
    const char *k = DesktopThemeKeyword;
    for (; *value && *k; value++, k++) {
        char c = *value >= 'A' && *value <= 'Z' ? char(*value + 32) : *value;
        if (c != *k)
            return false;
    }
    return *value == 0 && *k == 0;
}

HOST_API void DesktopThemeInForce(const char *profileTheme, const DesktopSoundSettings *settings, char *theme,
                                  uint32_t themeSizeBytes, char *origin, uint32_t originSizeBytes)
{
    const char *value = profileTheme != nullptr ? profileTheme : "";
    const char *from;
    char said[DesktopOriginBytes + 64];
    if (value[0] != 0 && !IsDesktopKeyword(value)) {
        snprintf(theme, themeSizeBytes, "%s", value);
        from = "the profile's Theme";
    } else if (settings != nullptr && settings->HaveThemeName) {
        snprintf(theme, themeSizeBytes, "%s", settings->ThemeName);
        snprintf(said, sizeof said, "the desktop's Net/SoundThemeName (%s)", settings->Origin);
        from = said;
    } else {
        snprintf(theme, themeSizeBytes, "%s", SoundThemeDefault);
        from = "the default: the desktop publishes no sound theme";
    }
    if (origin != nullptr && originSizeBytes > 0)
        snprintf(origin, originSizeBytes, "%s", from);
}
