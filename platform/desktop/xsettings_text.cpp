// SPDX-License-Identifier: MIT
// XSETTINGS property bytes, read as the XSETTINGS specification lays them
// out. (buffer, length) in, nothing else, so it is tested from tables and
// fuzzed; the X side is in the shell.
#include "platform/desktop/desktop_settings.h"
#include "platform/desktop/soundtheme.h"

#include <cstring>

static uint32_t Pad4(uint32_t n) { return (n + 3) & ~3u; }

struct Reader {
    const uint8_t *Data;
    uint32_t Length, Offset;
    bool BigEndian;
};

static bool Read16(Reader *r, uint32_t *out)
{
    if (r->Length - r->Offset < 2)
        return false;
    const uint8_t *p = r->Data + r->Offset;
    *out = r->BigEndian ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
    r->Offset += 2;
    return true;
}

static bool Read32(Reader *r, uint32_t *out)
{
    if (r->Length - r->Offset < 4)
        return false;
    const uint8_t *p = r->Data + r->Offset;
    *out = r->BigEndian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                        : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    r->Offset += 4;
    return true;
}

static bool Skip(Reader *r, uint32_t n)
{
    if (r->Length - r->Offset < n)
        return false;
    r->Offset += n;
    return true;
}

HOST_API uint32_t XSettingsFind(const uint8_t *data, uint32_t lengthBytes, const char *name, XSettingsValue *value)
{
    memset(value, 0, sizeof *value);
    if (data == nullptr || name == nullptr || lengthBytes < 12 || (data[0] != 0 && data[0] != 1))
        return HostErrorInvalidParameter;
    Reader r = {data, lengthBytes, 4, data[0] == 1};
    uint32_t serial = 0, count = 0;
    Read32(&r, &serial);
    Read32(&r, &count);
    size_t nameLength = strlen(name);
    for (uint32_t i = 0; i < count; i++) {
        if (r.Length - r.Offset < 4)
            return HostErrorInvalidParameter;
        uint32_t type = r.Data[r.Offset], length = 0;
        r.Offset += 2;
        Read16(&r, &length);
        uint32_t nameOffset = r.Offset;
        uint32_t lastChange = 0;
        if (!Skip(&r, Pad4(length)) || !Read32(&r, &lastChange))
            return HostErrorInvalidParameter;
        bool wanted = length == nameLength && memcmp(r.Data + nameOffset, name, length) == 0;
        XSettingsValue v = {type, 0, nullptr, 0};
        uint32_t word = 0;
        if (type == XSettingsTypeInteger) {
            if (!Read32(&r, &word))
                return HostErrorInvalidParameter;
            v.Integer = int32_t(word);
        } else if (type == XSettingsTypeString) {
            if (!Read32(&r, &word) || word > r.Length - r.Offset)
                return HostErrorInvalidParameter;
            v.Text = reinterpret_cast<const char *>(r.Data + r.Offset);
            v.TextLength = word;
            // A last string without its padding is taken as it is.
            uint32_t padded = Pad4(word) >= word ? Pad4(word) : word;
            if (!Skip(&r, padded) && !Skip(&r, word))
                return HostErrorInvalidParameter;
        } else if (type == XSettingsTypeColor) {
            if (!Skip(&r, 8))
                return HostErrorInvalidParameter;
        } else
            return HostErrorInvalidParameter;
        if (wanted) {
            *value = v;
            return HostOk;
        }
    }
    return HostErrorFileNotFound;
}

HOST_API uint32_t XSettingsReadSound(const uint8_t *data, uint32_t lengthBytes, DesktopSoundSettings *settings)
{
    XSettingsValue enable, theme;
    uint32_t a = XSettingsFind(data, lengthBytes, "Net/EnableEventSounds", &enable);
    uint32_t b = XSettingsFind(data, lengthBytes, "Net/SoundThemeName", &theme);
    if (a == HostErrorInvalidParameter || b == HostErrorInvalidParameter)
        return HostErrorInvalidParameter;
    settings->HaveEventSounds = a == HostOk && enable.Type == XSettingsTypeInteger;
    settings->EventSounds = settings->HaveEventSounds ? enable.Integer != 0 : 1;
    settings->HaveThemeName = 0;
    settings->ThemeName[0] = 0;
    if (b == HostOk && theme.Type == XSettingsTypeString && theme.TextLength > 0 &&
        theme.TextLength < DesktopThemeNameBytes) {
        char name[DesktopThemeNameBytes];
        memcpy(name, theme.Text, theme.TextLength);
        name[theme.TextLength] = 0;
        // A name that cannot be one folder is no theme to look in.
        if (SoundThemeIsSafeName(name, DesktopThemeNameBytes)) {
            memcpy(settings->ThemeName, name, theme.TextLength + 1);
            settings->HaveThemeName = 1;
        }
    }
    return HostOk;
}
