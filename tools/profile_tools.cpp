// Profile editing for the tolv command: alarm entries, settings, the
// recorded device error and the window system's alarm values. Each edit is
// followed by the request that makes a running service take it up.
#include "config/format_entry.h"
#include "config/format_text.h"
#include "platform/kernel.h"
#include "platform/profile.h"
#include "platform/session.h"
#include "platform/window.h"
#include "tools/tool.h"

#include <cstdio>
#include <cstring>

#define AppSounds "VORN2_AlarmSounds"
#define AppData "VORN2_AlarmSoundsData"
#define AppError "VORN2_AlarmSoundsError"

// Opens the profile the service opens: MMBASE (to its first ";") or C:\,
// then \VORN.INI. 0 with a message when it cannot.
static uint32_t OpenServiceProfile(char *path)
{
    const char *value = nullptr;
    char base[260];
    if (EnvironmentLookup("MMBASE", &value) != HostOk)
        value = nullptr;
    MultimediaBaseFromValue(value, base);
    if (!BuildProfilePath(base, path)) {
        fprintf(stderr, "tolv: MMBASE is too long to name a profile\n");
        return 0;
    }
    if (value == nullptr)
        EnsureDefaultPrefix(1);
    uint32_t profile = ProfileOpen(WindowQueryAnchor(WindowDesktop), path);
    if (profile == 0)
        fprintf(stderr, "tolv: cannot open the profile %s\n", path);
    return profile;
}

// Raises a request so a running service takes up an edit, and says whether it did.
static void NotifyService(uint32_t request, const char *what)
{
    if (WindowAlarm(WindowDesktop, request))
        printf("the service took up the %s (request %u)\n", what, request);
    else
        printf("no service answered; it reads the %s when it starts\n", what);
}

static void KeyOfCode(uint32_t code, char *key)
{
    TextFromInteger(int32_t(code), key);
}

static void PrintEntry(const char *key, const char *value)
{
    SoundEntry entry;
    SplitSoundEntry(value, key, &entry);
    uint32_t code = uint32_t(TextToInteger(key));
    printf("%-6u %s\n       description: %s, volume %u%s\n", code, entry.FileName[0] ? entry.FileName : "(none)",
           entry.Description, entry.EntryVolume,
           TextContainsNoCase(entry.FileName, ".$$A") ? ", tune" : entry.FileName[0] ? ", wave" : "");
}

static int EntryCommand(uint32_t profile, int argc, char **argv)
{
    char key[12], value[520];
    uint32_t code = 0;
    if (argc == 1 && strcmp(argv[0], "list") == 0) {
        static char keys[65536];
        uint32_t length = ProfileReadString(profile, AppSounds, nullptr, "", keys, sizeof keys);
        if (length == 0)
            printf("no alarm sounds are configured\n");
        for (uint32_t i = 0; i < length && keys[i]; i += uint32_t(strlen(keys + i)) + 1) {
            ProfileReadString(profile, AppSounds, keys + i, "", value, sizeof value);
            PrintEntry(keys + i, value);
        }
        return ExitOk;
    }
    if (argc < 2 || !ParseAlarmCode(argv[1], &code)) {
        fprintf(stderr, "tolv: entry %s: give an alarm code\n", argv[0]);
        return ExitUsage;
    }
    if (code == 998 || code == 999 || (code >= 1000 && code <= 1012)) {
        fprintf(stderr, "tolv: %u is a request code; it has no sound of its own\n", code);
        return ExitUsage;
    }
    KeyOfCode(code, key);
    if (strcmp(argv[0], "show") == 0 && argc == 2) {
        ProfileReadString(profile, AppSounds, key, " ", value, sizeof value);
        PrintEntry(key, value);
        return ExitOk;
    }
    int remove = strcmp(argv[0], "remove") == 0 && argc == 2;
    if (!remove && !(strcmp(argv[0], "set") == 0 && argc == 3)) {
        fprintf(stderr, "tolv: usage: entry list | show CODE | set CODE FILE[#DESCRIPTION[#VOLUME]] | remove CODE\n");
        return ExitUsage;
    }
    if (!remove && strlen(argv[2]) > 519) {
        fprintf(stderr, "tolv: an entry holds at most 519 characters\n");
        return ExitUsage;
    }
    if (!ProfileWriteString(profile, AppSounds, key, remove ? nullptr : argv[2])) {
        fprintf(stderr, "tolv: cannot write the profile\n");
        return ExitFailure;
    }
    // Codes 3 to 6 are preloaded; every other code is read at each alarm.
    if (code >= 3 && code <= 6)
        NotifyService(1000 + code, "entry");
    else
        printf("%s the entry of code %u\n", remove ? "removed" : "set", code);
    return ExitOk;
}

static const char *const SettingNames[] = {"EnableSounds", "Volume", "ApplyVolumeToAll"};
static const char *const SettingDefaults[] = {"TRUE", "70", "TRUE"};

static int SettingCommand(uint32_t profile, int argc, char **argv)
{
    char value[260];
    if (argc == 1 && strcmp(argv[0], "show") == 0) {
        for (int i = 0; i < 3; i++) {
            ProfileReadString(profile, AppData, SettingNames[i], SettingDefaults[i], value, sizeof value);
            printf("%-17s %s\n", SettingNames[i], value);
        }
        return ExitOk;
    }
    if (argc != 3 || strcmp(argv[0], "set") != 0) {
        fprintf(stderr, "tolv: usage: setting show | setting set NAME VALUE  (NAME: EnableSounds, Volume, "
                        "ApplyVolumeToAll)\n");
        return ExitUsage;
    }
    int which = -1;
    for (int i = 0; i < 3; i++)
        if (TextEqualNoCase(argv[1], SettingNames[i]))
            which = i;
    if (which < 0) {
        fprintf(stderr, "tolv: unknown setting '%s' (EnableSounds, Volume, ApplyVolumeToAll)\n", argv[1]);
        return ExitUsage;
    }
    if (!ProfileWriteString(profile, AppData, SettingNames[which], argv[2])) {
        fprintf(stderr, "tolv: cannot write the profile\n");
        return ExitFailure;
    }
    // The service re-reads EnableSounds only with the cache refresh of the
    // clear-error request, and the volumes with reload-volume.
    if (which == 0)
        NotifyService(998, "setting (this also clears the recorded device error)");
    else
        NotifyService(999, "setting");
    return ExitOk;
}

static int ErrorCommand(uint32_t profile, int argc, char **argv)
{
    char value[260];
    if (argc == 1 && strcmp(argv[0], "show") == 0) {
        ProfileReadString(profile, AppError, "Error", "", value, sizeof value);
        if (value[0])
            printf("first audio device error: %s\n", value);
        else
            printf("no audio device error is recorded\n");
        return ExitOk;
    }
    if (argc == 1 && strcmp(argv[0], "clear") == 0) {
        NotifyService(998, "clearing of the error");
        // Without a running service the key is deleted here.
        ProfileWriteString(profile, AppError, "Error", nullptr);
        return ExitOk;
    }
    fprintf(stderr, "tolv: usage: error show | error clear\n");
    return ExitUsage;
}

int ProfileCommand(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "tolv: %s: give a subcommand (see tolv --help)\n", argv[0]);
        return ExitUsage;
    }
    char path[260];
    uint32_t profile = OpenServiceProfile(path);
    if (profile == 0)
        return ExitFailure;
    int status;
    if (strcmp(argv[0], "entry") == 0)
        status = EntryCommand(profile, argc - 1, argv + 1);
    else if (strcmp(argv[0], "setting") == 0)
        status = SettingCommand(profile, argc - 1, argv + 1);
    else
        status = ErrorCommand(profile, argc - 1, argv + 1);
    ProfileClose(profile);
    return status;
}
