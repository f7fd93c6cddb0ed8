// SPDX-License-Identifier: MIT
// Fuzzes the XSETTINGS property reader: any client that owns the settings
// selection writes these bytes. Beyond crashes it checks that a found
// string lies inside the input, that a theme name taken is a safe folder
// name, and that a search that fails leaves nothing set.
#include "platform/desktop/desktop_settings.h"
#include "platform/desktop/soundtheme.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18))
        return 0;
    // An exact-size copy, so that a read past the end is the sanitizer's to see.
    std::vector<uint8_t> bytes(data, data + size);
    const uint8_t *p = bytes.empty() ? nullptr : bytes.data();
    for (const char *name : {"Net/SoundThemeName", "Net/EnableEventSounds", "Gtk/ThemeName", ""}) {
        XSettingsValue v;
        uint32_t rc = XSettingsFind(p, uint32_t(size), name, &v);
        if (rc != HostOk && (v.Text != nullptr || v.TextLength != 0 || v.Integer != 0))
            abort();
        if (rc == HostOk && v.Type == XSettingsTypeString && v.TextLength > 0 &&
            (reinterpret_cast<const uint8_t *>(v.Text) < p ||
             reinterpret_cast<const uint8_t *>(v.Text) + v.TextLength > p + size))
            abort();
    }
    DesktopSoundSettings s;
    memset(&s, 0, sizeof s);
    if (XSettingsReadSound(p, uint32_t(size), &s) == HostOk) {
        if (s.HaveThemeName && !SoundThemeIsSafeName(s.ThemeName, DesktopThemeNameBytes))
            abort();
        if (!s.HaveEventSounds && s.EventSounds != 1)
            abort();
    }
    return 0;
}
