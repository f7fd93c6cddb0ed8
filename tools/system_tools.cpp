// The window system's alarm values for the tolv command: <prefix>/system.ini,
// section [System], read by the window system at every query.
#include "config/format_text.h"
#include "platform/profile.h"
#include "platform/session.h"
#include "platform/window.h"
#include "tools/tool.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

struct SystemValueName {
    const char *Key;
    uint32_t Index;
    const char *Meaning;
};

static const SystemValueName SystemValueNames[] = {
    {"AlarmsEnabled", SystemValueAlarmsEnabled, "1 = the window system sounds alarms, 0 = silent"},
    {"WarningFrequency", SystemValueWarningFrequency, "Hz"},
    {"WarningDuration", SystemValueWarningDuration, "ms"},
    {"NoteFrequency", SystemValueNoteFrequency, "Hz"},
    {"NoteDuration", SystemValueNoteDuration, "ms"},
    {"ErrorFrequency", SystemValueErrorFrequency, "Hz"},
    {"ErrorDuration", SystemValueErrorDuration, "ms"},
};

static int SystemValuesPath(char *path, uint32_t sizeBytes)
{
    char prefix[512];
    if (SessionPrefixDir(prefix, sizeof prefix) != HostOk)
        return 0;
    return snprintf(path, sizeBytes, "%s/system.ini", prefix) < int(sizeBytes);
}

int EnsureSystemValuesFile(void)
{
    char path[600];
    struct stat st;
    if (!SystemValuesPath(path, sizeof path))
        return 0;
    if (stat(path, &st) == 0)
        return 1;
    // The values in effect while the file is missing are the defaults.
    int32_t values[7];
    for (int i = 0; i < 7; i++)
        values[i] = WindowSystemValue(WindowDesktop, SystemValueNames[i].Index);
    uint32_t profile = ProfileOpen(0, path);
    int ok = profile != 0;
    for (int i = 0; ok && i < 7; i++) {
        char text[12];
        TextFromInteger(values[i], text);
        ok = ProfileWriteString(profile, "System", SystemValueNames[i].Key, text);
    }
    if (profile)
        ProfileClose(profile);
    if (!ok)
        fprintf(stderr, "tolv: cannot write %s\n", path);
    return ok;
}

int SystemCommand(int argc, char **argv)
{
    if (argc == 1 && strcmp(argv[0], "show") == 0) {
        for (const SystemValueName &v : SystemValueNames)
            printf("%-17s %d  (%s)\n", v.Key, WindowSystemValue(WindowDesktop, v.Index), v.Meaning);
        return ExitOk;
    }
    if (argc != 3 || strcmp(argv[0], "set") != 0) {
        fprintf(stderr, "tolv: usage: system show | system set KEY VALUE\n");
        return ExitUsage;
    }
    const SystemValueName *which = nullptr;
    for (const SystemValueName &v : SystemValueNames)
        if (TextEqualNoCase(argv[1], v.Key))
            which = &v;
    const char *p = argv[2];
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        digits++;
    if (which == nullptr || digits == 0 || digits > 6 || *p != '\0') {
        fprintf(stderr, "tolv: system set: KEY is one of AlarmsEnabled, WarningFrequency, WarningDuration, "
                        "NoteFrequency, NoteDuration, ErrorFrequency, ErrorDuration; VALUE a number\n");
        return ExitUsage;
    }
    char path[600];
    if (!SystemValuesPath(path, sizeof path) || !EnsureSystemValuesFile())
        return ExitFailure;
    uint32_t profile = ProfileOpen(0, path);
    int ok = profile != 0 && ProfileWriteString(profile, "System", which->Key, argv[2]);
    if (profile)
        ProfileClose(profile);
    if (!ok) {
        fprintf(stderr, "tolv: cannot write %s\n", path);
        return ExitFailure;
    }
    printf("%s = %s (in effect at the next alarm)\n", which->Key, argv[2]);
    return ExitOk;
}
