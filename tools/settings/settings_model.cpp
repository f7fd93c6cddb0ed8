// SPDX-License-Identifier: MIT
// What the settings window shows: see settings_model.h.
#include "tools/settings/settings_model.h"

#include "config/format_entry.h"
#include "config/format_text.h"
#include "config/sound_config.h"
#include "output/format_tune.h"
#include "platform/desktop/desktop_settings.h"
#include "platform/desktop/soundtheme.h"
#include "platform/kernel/module.h"
#include "platform/profile/profile.h"
#include "platform/window/window.h"
#include "record/state.h"
#include "shell/service_manager.h"
#include "tools/profile_edit.h"
#include "tools/sound_check.h"
#include "tools/tool.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

// Messages are cut to their buffers on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

// The profile for reading, or 0 when there is none (the service then uses
// its defaults). Never creates one.
static uint32_t OpenProfileForReading(void)
{
    ProfilePlace place;
    if (!LocateServiceProfile(&place) || !place.Exists)
        return 0;
    return ProfileOpen(WindowQueryAnchor(WindowDesktop), place.DosPath);
}

void SettingsProfilePath(char *out)
{
    ProfilePlace place;
    LocateServiceProfile(&place);
    snprintf(out, SettingsTextBytes, "%s", place.LinuxPath);
}

uint32_t SettingsProfileChanged(void)
{
    static int64_t lastSeconds = -1, lastNanoseconds = -1, lastSize = -1;
    static uint64_t lastInode = 0;
    ProfilePlace place;
    LocateServiceProfile(&place);
    struct stat st;
    int64_t seconds = 0, nanoseconds = 0, size = -2;
    uint64_t inode = 0;
    if (stat(place.LinuxPath, &st) == 0) {
        seconds = st.st_mtim.tv_sec;
        nanoseconds = st.st_mtim.tv_nsec;
        size = st.st_size;
        inode = st.st_ino;
    }
    // The store replaces the file by a rename, so a new inode is a new profile.
    uint32_t changed = seconds != lastSeconds || nanoseconds != lastNanoseconds || size != lastSize || inode != lastInode;
    lastSeconds = seconds;
    lastNanoseconds = nanoseconds;
    lastSize = size;
    lastInode = inode;
    return changed;
}

// The media control library's text for a device error number, loaded by
// name as the service loads it; "" when the library is not there.
static const char *MediaErrorText(uint32_t number)
{
    static const char *(*text)(uint32_t) = nullptr;
    if (!text) {
        char failName[260];
        uint32_t module = 0;
        void *proc = nullptr;
        if (ModuleLoad(failName, sizeof failName, "MDM", &module) != HostOk)
            return "";
        if (ModuleQueryProc(module, "MdmErrorText", &proc) != HostOk) {
            ModuleFree(module);
            return "";
        }
        text = reinterpret_cast<const char *(*)(uint32_t)>(proc);   // kept loaded for later texts
    }
    return text(number);
}

void ReadSettingsValues(SettingsValues *values)
{
    char text[260];
    uint32_t profile = OpenProfileForReading();
    uint32_t handle = profile ? profile : uint32_t(-1);
    ProfileReadString(handle, AppAlarmSoundsData, "EnableSounds", "TRUE", text, sizeof text);
    values->EnableSounds = TextEqualNoCase(text, "TRUE");
    ProfileReadString(handle, AppAlarmSoundsData, "Volume", "70", text, sizeof text);
    int32_t volume = int32_t(uint16_t(TextToInteger(text)));
    values->Volume = uint32_t(volume > 100 ? 100 : volume);
    uint32_t length = ProfileReadString(handle, AppAlarmSoundsData, "ApplyVolumeToAll", "TRUE", text, sizeof text);
    values->ApplyVolumeToAll = length != 0 && TextEqualNoCase(text, "TRUE");
    if (profile)
        ProfileClose(profile);
}

// The outputs the running service published in the session: 1 with
// "speaker ..., audio ..." (and why one cannot sound) in `out`; 0 when it
// published none.
static uint32_t ReadPublishedOutputs(char *out, uint32_t outSizeBytes, uint32_t *processId)
{
    out[0] = 0;
    static PublishedService record;
    int stale = 0;
    if (!ServiceRecordRead(&record, &stale))
        return 0;
    *processId = record.ProcessId;
    char speaker[400], audio[400];
    if (record.SpeakerResult)
        snprintf(speaker, sizeof speaker, "%s (cannot sound: %s)", record.Speaker, HostResultText(record.SpeakerResult));
    else
        snprintf(speaker, sizeof speaker, "%s", record.Speaker);
    if (record.AudioResult)
        snprintf(audio, sizeof audio, "%s (cannot play: %s)", record.Audio[0] ? record.Audio : record.AudioSetting,
                 MediaErrorText(record.AudioResult));
    else
        snprintf(audio, sizeof audio, "%s", record.Audio);
    snprintf(out, outSizeBytes, "speaker %s, audio %s", speaker, audio);
    return 1;
}

void ReadSettingsStatus(SettingsStatus *status)
{
    memset(status, 0, sizeof *status);
    if (const char *problem = SessionProblem())
        snprintf(status->Problem, sizeof status->Problem, "%s", problem);
    char module[64] = "";
    uint32_t processId = 0;
    if (!status->Problem[0] && WindowAlarmHookOwner(module, sizeof module, &processId) && strcmp(module, "TOLV") == 0) {
        status->ServiceRuns = 1;
        status->ServiceProcessId = processId;
    }
    uint32_t publisher = 0;
    if (status->ServiceRuns && ReadPublishedOutputs(status->Outputs, sizeof status->Outputs, &publisher) &&
        !status->ServiceProcessId)
        status->ServiceProcessId = publisher;

    ReadSoundThemeSetting(status->Theme, sizeof status->Theme, status->ThemeSource, sizeof status->ThemeSource);
    uint32_t profile = OpenProfileForReading();
    char text[260] = "";

    // Tunes and waves sound only when the profile's switch and the
    // desktop's (where it publishes one) are both on.
    SettingsValues values;
    ReadSettingsValues(&values);
    DesktopSoundSettings desktop;
    int manager = DesktopSettingsOnce(&desktop);
    status->SoundsOn = values.EnableSounds && (manager <= 0 || !desktop.HaveEventSounds || desktop.EventSounds);
    if (manager > 0 && desktop.HaveEventSounds)
        snprintf(status->SoundsSource, sizeof status->SoundsSource, "EnableSounds %s, desktop event sounds %s from %s",
                 values.EnableSounds ? "on" : "off", desktop.EventSounds ? "on" : "off", desktop.Origin);
    else
        snprintf(status->SoundsSource, sizeof status->SoundsSource, "EnableSounds %s; the desktop publishes no switch",
                 values.EnableSounds ? "on" : "off");

    if (profile) {
        ProfileReadString(profile, AppAlarmSoundsError, "Error", "", text, sizeof text);
        TextTrimSpaces(text);
        if (text[0]) {
            status->ErrorRecorded = 1;
            const char *meaning = MediaErrorText(uint32_t(TextToInteger(text)));
            snprintf(status->ErrorText, sizeof status->ErrorText, "%s%s%s", text, meaning[0] ? ": " : "", meaning);
        }
        ProfileClose(profile);
    } else {
        ProfilePlace place;
        if (!LocateServiceProfile(&place) && !status->Problem[0])
            snprintf(status->Problem, sizeof status->Problem, "%s", place.Problem);
    }
}

const char *StandardAlarmName(uint32_t code)
{
    static const char *const Names[] = {"Warning",     "Note",        "Error",       "Preloaded alarm 3",
                                        "Preloaded alarm 4", "Preloaded alarm 5", "Preloaded alarm 6", "Start-up"};
    return code < 8 ? Names[code] : "";
}

// The last component of a DOS or Linux path.
static const char *BaseName(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; p++) {
        if (TextIsLeadByte((unsigned char)*p) && p[1]) {
            p++;
            continue;
        }
        if (*p == '/' || *p == '\\' || (*p == ':' && p == path + 1))
            base = p + 1;
    }
    return base;
}

uint32_t DescribeSoundName(const char *fileName, char *out)
{
    if (!fileName[0]) {
        snprintf(out, SettingsTextBytes, "Silent");
        return AlarmSoundNone;
    }
    if (const char *id = SoundThemeEntryId(fileName)) {
        snprintf(out, SettingsTextBytes, "Theme sound %s", id);
        return AlarmSoundTheme;
    }
    if (IsTuneFileName(fileName)) {
        char path[260], section[260];
        TuneSplitName(fileName, path, section);
        TextTrimSpaces(section);
        char name[260];
        TextCopy(name, sizeof name, BaseName(path));
        // The extension says nothing to people.
        size_t length = strlen(name);
        if (length > 4 && TextEqualNoCase(name + length - 4, ".$$A"))
            name[length - 4] = 0;
        if (section[0])
            snprintf(out, SettingsTextBytes, "Tune %s, section %s", name, section);
        else
            snprintf(out, SettingsTextBytes, "Tune %s", name);
        return AlarmSoundTune;
    }
    snprintf(out, SettingsTextBytes, "Sound file %s", BaseName(fileName));
    return AlarmSoundWave;
}

static void InsertRow(AlarmRowList *list, uint32_t code)
{
    uint32_t at = 0;
    while (at < list->Count && list->Rows[at].Code < code)
        at++;
    if ((at < list->Count && list->Rows[at].Code == code) || list->Count == SettingsRowCount)
        return;
    memmove(&list->Rows[at + 1], &list->Rows[at], (list->Count - at) * sizeof list->Rows[0]);
    memset(&list->Rows[at], 0, sizeof list->Rows[0]);
    list->Rows[at].Code = code;
    list->Rows[at].Standard = code < 8;
    list->Count++;
}

void ReadAlarmRows(AlarmRowList *list)
{
    list->Count = 0;
    for (uint32_t code = 0; code < 8; code++)
        InsertRow(list, code);
    uint32_t profile = OpenProfileForReading();
    static char keys[65536];
    uint32_t length = profile ? ProfileReadString(profile, AppAlarmSounds, nullptr, "", keys, sizeof keys) : 0;
    for (uint32_t i = 0; i < length && keys[i]; i += uint32_t(strlen(keys + i)) + 1) {
        // Keys the service never looks up (not a code in its decimal form) are not alarms.
        char canonical[12];
        int32_t number = TextToInteger(keys + i);
        TextFromInteger(number, canonical);
        uint32_t code = uint32_t(number);
        if (strcmp(canonical, keys + i) != 0 || code == 998 || code == 999 || (code >= 1000 && code <= 1012))
            continue;
        InsertRow(list, code);
        for (uint32_t r = 0; r < list->Count; r++)
            if (list->Rows[r].Code == code)
                list->Rows[r].Configured = 1;
    }
    for (uint32_t r = 0; r < list->Count; r++) {
        AlarmRow *row = &list->Rows[r];
        char key[12], value[EntryBufferBytes];
        TextFromInteger(int32_t(row->Code), key);
        SoundEntry entry;
        if (row->Configured) {
            ProfileReadString(profile, AppAlarmSounds, key, " ", value, sizeof value);
            SplitSoundEntry(value, key, &entry);
            TextCopy(row->FileName, sizeof row->FileName, entry.FileName);
            TextCopy(row->Description, sizeof row->Description,
                     strcmp(entry.Description, key) == 0 && row->Standard ? StandardAlarmName(row->Code)
                                                                           : entry.Description);
            row->Volume = entry.EntryVolume;
        } else {
            TextCopy(row->Description, sizeof row->Description, StandardAlarmName(row->Code));
            row->Volume = EntryDefaultVolume;
        }
        row->Kind = DescribeSoundName(row->FileName, row->Readable);
        if (row->Kind == AlarmSoundNone && row->Code <= 2)
            snprintf(row->Readable, sizeof row->Readable, "The window system's own tone");
        else if (!row->Configured)
            snprintf(row->Readable, sizeof row->Readable, "Silent (not configured)");
    }
    if (profile)
        ProfileClose(profile);
}

// ---- Theme sounds -------------------------------------------------------------------------

// The base directories that hold sound themes, in search order.
static uint32_t ThemeBases(char bases[SoundThemeBaseCount][SoundThemeBaseBytes])
{
    uint32_t count = 0;
    const char *dataHome = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    if (dataHome && dataHome[0] == '/')
        snprintf(bases[count++], SoundThemeBaseBytes, "%s/sounds", dataHome);
    else if (home && home[0] == '/')
        snprintf(bases[count++], SoundThemeBaseBytes, "%s/.local/share/sounds", home);
    const char *dirs = getenv("XDG_DATA_DIRS");
    if (!dirs || !dirs[0])
        dirs = "/usr/local/share:/usr/share";
    while (*dirs && count < SoundThemeBaseCount) {
        const char *end = strchr(dirs, ':');
        size_t length = end ? size_t(end - dirs) : strlen(dirs);
        if (length > 0 && dirs[0] == '/' && length + 8 < SoundThemeBaseBytes)
            snprintf(bases[count++], SoundThemeBaseBytes, "%.*s/sounds", int(length), dirs);
        dirs += length + (end ? 1 : 0);
    }
    return count;
}

// Reads the index of `theme`; truth value.
static uint32_t ReadThemeIndex(const char *theme, SoundThemeIndex *index)
{
    memset(index, 0, sizeof *index);
    char path[4096];
    if (SoundThemeFindIndex(theme, path, sizeof path) != HostOk)
        return 0;
    FILE *file = fopen(path, "rb");
    if (!file)
        return 0;
    static char text[SoundThemeIndexCapBytes];
    size_t length = fread(text, 1, sizeof text, file);
    fclose(file);
    return SoundThemeParseIndex(text, uint32_t(length), index) == HostOk;
}

static void AddThemeId(ThemeSoundList *list, const char *id)
{
    if (!SoundThemeIsSafeName(id, SettingsIdBytes) || list->Count == SettingsThemeSoundCount)
        return;
    uint32_t at = 0;
    while (at < list->Count && strcmp(list->Sounds[at].Id, id) < 0)
        at++;
    if (at < list->Count && strcmp(list->Sounds[at].Id, id) == 0)
        return;
    memmove(&list->Sounds[at + 1], &list->Sounds[at], (list->Count - at) * sizeof list->Sounds[0]);
    snprintf(list->Sounds[at].Id, sizeof list->Sounds[at].Id, "%s", id);
    list->Sounds[at].Path[0] = 0;
    list->Count++;
}

// Adds the ids of the sound files in `directory` (and its locale folders one level down).
static void AddThemeDirectory(ThemeSoundList *list, const char *directory, int depth)
{
    DIR *dir = opendir(directory);
    if (!dir)
        return;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        char name[256];
        snprintf(name, sizeof name, "%s", e->d_name);
        size_t length = strlen(name);
        static const char *const Extensions[] = {".oga", ".ogg", ".wav"};
        int sound = 0;
        for (const char *ext : Extensions)
            if (length > 4 && strcmp(name + length - 4, ext) == 0) {
                name[length - 4] = 0;
                sound = 1;
            }
        if (sound)
            AddThemeId(list, name);
        else if (depth == 0 && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
            char sub[4096];
            snprintf(sub, sizeof sub, "%s/%s", directory, e->d_name);
            AddThemeDirectory(list, sub, 1);
        }
    }
    closedir(dir);
}

void ListThemeSounds(ThemeSoundList *list)
{
    list->Count = 0;
    ReadSoundThemeSetting(list->Theme, sizeof list->Theme, nullptr, 0);
    char bases[SoundThemeBaseCount][SoundThemeBaseBytes];
    uint32_t baseCount = ThemeBases(bases);
    // Every theme the lookup may walk: the theme, the themes it inherits,
    // then freedesktop. Their order does not matter here: each id found is
    // resolved below as the service resolves it.
    char chain[SoundThemeChainCount][SoundThemeNameBytes];
    uint32_t chainCount = 0, next = 0;
    snprintf(chain[chainCount++], SoundThemeNameBytes, "%s", list->Theme);
    while (next < chainCount) {
        SoundThemeIndex index;
        const char *theme = chain[next++];
        if (!ReadThemeIndex(theme, &index))
            continue;
        for (uint32_t d = 0; d < index.DirectoryCount; d++)
            for (uint32_t b = 0; b < baseCount; b++) {
                char directory[4096];
                snprintf(directory, sizeof directory, "%s/%s/%s", bases[b], theme, index.Directories[d]);
                AddThemeDirectory(list, directory, 0);
            }
        for (uint32_t p = 0; p < index.ParentCount && chainCount < SoundThemeChainCount; p++) {
            uint32_t seen = 0;
            for (uint32_t c = 0; c < chainCount; c++)
                seen |= strcmp(chain[c], index.Parents[p]) == 0;
            if (!seen)
                snprintf(chain[chainCount++], SoundThemeNameBytes, "%s", index.Parents[p]);
        }
        if (next == chainCount && chainCount < SoundThemeChainCount) {
            uint32_t seen = 0;
            for (uint32_t c = 0; c < chainCount; c++)
                seen |= strcmp(chain[c], SoundThemeDefault) == 0;
            if (!seen)
                snprintf(chain[chainCount++], SoundThemeNameBytes, "%s", SoundThemeDefault);
        }
    }
    // Each id as the service would resolve it; one that resolves nowhere is dropped.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list->Count; i++) {
        ThemeSound *sound = &list->Sounds[i];
        if (SoundThemeResolve(list->Theme, sound->Id, sound->Path, sizeof sound->Path) != HostOk)
            continue;
        if (kept != i)
            list->Sounds[kept] = *sound;
        kept++;
    }
    list->Count = kept;
}
