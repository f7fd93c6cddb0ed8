// SPDX-License-Identifier: MIT
// The window system's alarm values for the tolv command: <prefix>/system.ini,
// section [System], read by the window system at every query. The reader
// matches sections and keys ignoring case and takes the first occurrence,
// so an edit finds the key it reads, whatever its case, writes there, and
// drops any other spelling of it; a value the reader would replace by its
// default is refused before anything is written.
#include "config/format_text.h"
#include "platform/profile/profile.h"
#include "platform/kernel/session.h"
#include "platform/window/window.h"
#include "tools/tool.h"
#include "shell/service_manager.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

// Messages are cut to their buffers on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

struct SystemValueName {
    const char *Key;
    uint32_t Index;
    int32_t Minimum, Maximum;
    const char *Meaning;
};

// The ranges the window system's reader accepts.
static const SystemValueName SystemValueNames[] = {
    {"AlarmsEnabled", SystemValueAlarmsEnabled, 0, 1, "1 = the window system sounds its own tones, 0 = silent"},
    {"WarningFrequency", SystemValueWarningFrequency, 20, 32767, "Hz"},
    {"WarningDuration", SystemValueWarningDuration, 0, 5000, "ms"},
    {"NoteFrequency", SystemValueNoteFrequency, 20, 32767, "Hz"},
    {"NoteDuration", SystemValueNoteDuration, 0, 5000, "ms"},
    {"ErrorFrequency", SystemValueErrorFrequency, 20, 32767, "Hz"},
    {"ErrorDuration", SystemValueErrorDuration, 0, 5000, "ms"},
};

const char SystemUsage[] =
    "usage: tolv system show\n"
    "       tolv system set KEY VALUE\n"
    "  AlarmsEnabled     0 or 1\n"
    "  WarningFrequency, NoteFrequency, ErrorFrequency   20 to 32767 (Hz)\n"
    "  WarningDuration, NoteDuration, ErrorDuration      0 to 5000 (ms)\n"
    "The values live in <prefix>/system.ini, section [System]; they apply at the next alarm.\n";

static int SystemValuesPath(char *path, uint32_t sizeBytes)
{
    char prefix[512];
    if (SessionPrefixDir(prefix, sizeof prefix) != HostOk) {
        fprintf(stderr, "%stolv: the prefix cannot be named (set TOLV_PREFIX or HOME)\n", ErrorLinePrefix(LineError));
        return 0;
    }
    return snprintf(path, sizeBytes, "%s/system.ini", prefix) < int(sizeBytes);
}

int EnsureSystemValuesFile(int verbose)
{
    char path[600];
    struct stat st;
    if (!SystemValuesPath(path, sizeof path))
        return 0;
    if (lstat(path, &st) == 0) {
        if (stat(path, &st) != 0) {
            fprintf(stderr, "%stolv: %s points to a missing file; it is left as it is\n", ErrorLinePrefix(LineWarning), path);
            return 0;
        }
        return 1;
    }
    // The values in effect while the file is missing are the defaults.
    int32_t values[7];
    for (int i = 0; i < 7; i++)
        values[i] = WindowSystemValue(WindowDesktop, SystemValueNames[i].Index);
    errno = 0;
    uint32_t profile = ProfileOpen(0, path);
    int ok = profile != 0;
    for (int i = 0; ok && i < 7; i++) {
        char text[12];
        TextFromInteger(values[i], text);
        ok = ProfileWriteString(profile, "System", SystemValueNames[i].Key, text);
    }
    int error = errno;
    if (profile)
        ProfileClose(profile);
    if (!ok && profile == 0)
        fprintf(stderr, "%stolv: cannot write %s: %s\n", ErrorLinePrefix(LineError), path, error ? strerror(error) : "the profile store refused it");
    else if (!ok)
        ReportProfileWriteFailure(path, error);
    else if (verbose)
        fprintf(stderr, "%stolv: created %s with the default alarm values\n", ErrorLinePrefix(LineInfo), path);
    return ok;
}

static int IsBlank(char c) { return c == ' ' || c == '\t'; }

// Truth value: the store's key text `key` is `name` to the reader (letter
// case ignored, blanks around it dropped).
static int KeyMatches(const char *key, const char *name)
{
    while (IsBlank(*key))
        key++;
    size_t length = strlen(key);
    while (length > 0 && IsBlank(key[length - 1]))
        length--;
    if (length != strlen(name))
        return 0;
    for (size_t i = 0; i < length; i++) {
        char a = key[i], b = name[i];
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = char(b - 'A' + 'a');
        if (a != b)
            return 0;
    }
    return 1;
}

// Writes `value` under the first spelling of `name` the reader sees (in
// file order), or under [System] `name` when there is none, then deletes
// every later spelling. Truth value, after a message on failure.
static int WriteSystemKey(uint32_t profile, const char *path, const char *name, const char *value)
{
    static char applications[16384], keys[65536];
    char firstApplication[260] = "", firstKey[260] = "", firstSection[260] = "";
    uint32_t appsLength = ProfileReadString(profile, nullptr, nullptr, "", applications, sizeof applications);
    for (uint32_t a = 0; a < appsLength && applications[a]; a += uint32_t(strlen(applications + a)) + 1) {
        const char *application = applications + a;
        if (!TextEqualNoCase(application, "System") || strlen(application) >= sizeof firstApplication)
            continue;
        if (firstSection[0] == 0)
            snprintf(firstSection, sizeof firstSection, "%s", application);
        uint32_t keysLength = ProfileReadString(profile, application, nullptr, "", keys, sizeof keys);
        for (uint32_t k = 0; k < keysLength && keys[k]; k += uint32_t(strlen(keys + k)) + 1)
            if (KeyMatches(keys + k, name) && firstKey[0] == 0 && strlen(keys + k) < sizeof firstKey) {
                snprintf(firstApplication, sizeof firstApplication, "%s", application);
                snprintf(firstKey, sizeof firstKey, "%s", keys + k);
            }
    }
    // A key not there yet goes into the first section the reader takes; it
    // is then the one spelling that the loop below keeps.
    if (firstKey[0] == 0) {
        snprintf(firstApplication, sizeof firstApplication, "%s", firstSection[0] ? firstSection : "System");
        snprintf(firstKey, sizeof firstKey, "%s", name);
    }
    errno = 0;
    int ok = ProfileWriteString(profile, firstApplication, firstKey, value);
    // The value is in effect now; the other spellings only shadowed nothing.
    for (uint32_t a = 0; ok && a < appsLength && applications[a]; a += uint32_t(strlen(applications + a)) + 1) {
        const char *application = applications + a;
        if (!TextEqualNoCase(application, "System"))
            continue;
        uint32_t keysLength = ProfileReadString(profile, application, nullptr, "", keys, sizeof keys);
        for (uint32_t k = 0; ok && k < keysLength && keys[k]; k += uint32_t(strlen(keys + k)) + 1)
            if (KeyMatches(keys + k, name) && !(strcmp(application, firstApplication) == 0 && strcmp(keys + k, firstKey) == 0))
                ok = ProfileWriteString(profile, application, keys + k, nullptr);
    }
    if (!ok)
        ReportProfileWriteFailure(path, errno);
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
        fputs(SystemUsage, stderr);
        return ExitUsage;
    }
    const SystemValueName *which = nullptr;
    for (const SystemValueName &v : SystemValueNames)
        if (TextEqualNoCase(argv[1], v.Key))
            which = &v;
    if (which == nullptr) {
        fprintf(stderr, "%stolv: system set: unknown key '%s' (AlarmsEnabled, WarningFrequency, WarningDuration, "
                        "NoteFrequency, NoteDuration, ErrorFrequency, ErrorDuration)\n", ErrorLinePrefix(LineWarning), argv[1]);
        return ExitUsage;
    }
    const char *p = argv[2];
    int64_t number = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; p++, digits++)
        number = number * 10 + (*p - '0');
    if (digits == 0 || *p != '\0' || number < which->Minimum || number > which->Maximum) {
        fprintf(stderr, "%stolv: system set: %s takes a whole number %d to %d%s%s, not '%s' (the window system would "
                        "use its default instead)\n", ErrorLinePrefix(LineWarning),
                which->Key, which->Minimum, which->Maximum, which->Meaning[0] == 'H' || which->Meaning[0] == 'm' ? " " : "",
                which->Meaning[0] == 'H' || which->Meaning[0] == 'm' ? which->Meaning : "", argv[2]);
        return ExitUsage;
    }
    char path[600], text[16];
    snprintf(text, sizeof text, "%lld", (long long)number);
    if (!SystemValuesPath(path, sizeof path) || !EnsureSystemValuesFile(0))
        return ExitFailure;
    errno = 0;
    uint32_t profile = ProfileOpen(0, path);
    if (profile == 0) {
        fprintf(stderr, "%stolv: cannot open %s: %s\n", ErrorLinePrefix(LineError), path, errno ? strerror(errno) : "the profile store refused it");
        return ExitFailure;
    }
    int ok = WriteSystemKey(profile, path, which->Key, text);
    ProfileClose(profile);
    if (!ok)
        return ExitFailure;
    printf("%s = %s (in effect at the next alarm)\n", which->Key, text);
    return ExitOk;
}
