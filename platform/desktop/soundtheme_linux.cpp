// SPDX-License-Identifier: MIT
// Sound themes on Linux: the base directories and locale from the
// environment, the theme chain from the index.theme files, and the probe of
// each candidate the pure part lists. Index files are outside files: regular
// files only, opened without blocking, read up to a cap through the seam.
// One lookup runs at a time in a process; its records are static so that a
// service thread's small stack never holds them.
#include "platform/kernel/seam.h"
#include "platform/desktop/soundtheme.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

static pthread_mutex_t ThemeLock = PTHREAD_MUTEX_INITIALIZER;
static SoundThemeSearch ThemeSearch;             // guarded by ThemeLock
static char ThemeIndexText[SoundThemeIndexCapBytes];   // guarded by ThemeLock

static void AddBase(SoundThemeSearch *s, const char *dir, size_t length)
{
    // The XDG rules ignore relative entries.
    if (length == 0 || dir[0] != '/' || s->BaseCount >= SoundThemeBaseCount ||
        length + sizeof "/sounds" > SoundThemeBaseBytes)
        return;
    char base[SoundThemeBaseBytes];
    memcpy(base, dir, length);
    memcpy(base + length, "/sounds", sizeof "/sounds");
    for (uint32_t i = 0; i < s->BaseCount; i++)
        if (strcmp(s->Bases[i], base) == 0)
            return;
    memcpy(s->Bases[s->BaseCount++], base, strlen(base) + 1);
}

static void FillBases(SoundThemeSearch *s)
{
    s->BaseCount = 0;
    const char *home = getenv("XDG_DATA_HOME");
    if (home != nullptr && home[0] == '/')
        AddBase(s, home, strlen(home));
    else if ((home = getenv("HOME")) != nullptr && home[0] == '/') {
        char dir[SoundThemeBaseBytes];
        int n = snprintf(dir, sizeof dir, "%s/.local/share", home);
        if (n > 0 && size_t(n) < sizeof dir)
            AddBase(s, dir, size_t(n));
    }
    const char *dirs = getenv("XDG_DATA_DIRS");
    if (dirs == nullptr || dirs[0] == 0)
        dirs = "/usr/local/share:/usr/share";
    for (const char *p = dirs; *p;) {
        const char *colon = strchr(p, ':');
        size_t length = colon ? size_t(colon - p) : strlen(p);
        AddBase(s, p, length);
        p += length + (colon != nullptr);
    }
}

static const char *LocaleOfMessages(void)
{
    static const char *const Names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char *name : Names) {
        const char *value = getenv(name);
        if (value != nullptr && value[0] != 0)
            return value;
    }
    return "C";
}

// Reads BASE/NAME/index.theme into ThemeIndexText: its length, or -1 when it
// is missing, not a regular file or unreadable.
static int64_t ReadIndexFile(const char *base, const char *name)
{
    char path[SoundThemeBaseBytes + SoundThemeNameBytes + 16];
    snprintf(path, sizeof path, "%s/%s/index.theme", base, name);
    int fd = SeamOpen(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    int64_t length = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        length = 0;
        while (length < int64_t(sizeof ThemeIndexText)) {
            ssize_t n = SeamRead(fd, ThemeIndexText + length, sizeof ThemeIndexText - size_t(length));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0)
                    length = -1;
                break;
            }
            length += n;
        }
    }
    close(fd);
    return length;
}

// Appends theme `name` and then, depth first, the themes it inherits. A theme
// already in the chain, an unsafe name, or a theme without an index file
// anywhere along the bases adds nothing.
static void AddTheme(SoundThemeSearch *s, const char *name)
{
    if (s->ChainCount >= SoundThemeChainCount || !SoundThemeIsSafeName(name, SoundThemeNameBytes))
        return;
    for (uint32_t i = 0; i < s->ChainCount; i++)
        if (strcmp(s->Chain[i].Name, name) == 0)
            return;
    SoundThemeLink *link = &s->Chain[s->ChainCount];
    memset(link, 0, sizeof *link);
    bool indexed = false;
    for (uint32_t b = 0; b < s->BaseCount; b++) {
        char dir[SoundThemeBaseBytes + SoundThemeNameBytes + 2];
        snprintf(dir, sizeof dir, "%s/%s", s->Bases[b], name);
        struct stat st;
        if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        link->BaseMask |= 1u << b;
        // The first index file along the bases describes the theme.
        if (!indexed) {
            int64_t length = ReadIndexFile(s->Bases[b], name);
            indexed = length >= 0 && SoundThemeParseIndex(ThemeIndexText, uint32_t(length), &link->Index) == HostOk;
        }
    }
    if (!indexed)
        return;
    memcpy(link->Name, name, strlen(name) + 1);
    s->ChainCount++;
    // The recursion fills the slots after this one; this link stays as it is.
    for (uint32_t i = 0; i < link->Index.ParentCount; i++)
        AddTheme(s, link->Index.Parents[i]);
}

HOST_API uint32_t SoundThemeResolve(const char *theme, const char *id, char *path, uint32_t pathSizeBytes)
{
    if (path == nullptr || pathSizeBytes == 0)
        return HostErrorBufferOverflow;
    path[0] = 0;
    if (id == nullptr || !SoundThemeIsSafeName(id, SoundThemeIdBytes))
        return HostErrorInvalidParameter;
    pthread_mutex_lock(&ThemeLock);
    SoundThemeSearch *s = &ThemeSearch;
    memset(s->Id, 0, sizeof s->Id);
    memcpy(s->Id, id, strlen(id));
    FillBases(s);
    s->LocaleCount = SoundThemeLocaleVariants(LocaleOfMessages(), s->Locales);
    s->ChainCount = 0;
    AddTheme(s, theme != nullptr && theme[0] != 0 ? theme : SoundThemeDefault);
    AddTheme(s, SoundThemeDefault);

    uint32_t rc = HostErrorFileNotFound;
    char candidate[SoundThemeBaseBytes + 4 * SoundThemeNameBytes + SoundThemeIdBytes];
    // Candidates come folder by folder, and most locale folders do not
    // exist: one look at a folder spares the looks at its three names.
    char folder[sizeof candidate] = "";
    bool folderExists = false;
    SoundThemeSearchStart(s);
    while (SoundThemeSearchNext(s, candidate, sizeof candidate)) {
        struct stat st;
        size_t folderLength = size_t(strrchr(candidate, '/') - candidate);
        if (strncmp(folder, candidate, folderLength) != 0 || folder[folderLength] != 0) {
            memcpy(folder, candidate, folderLength);
            folder[folderLength] = 0;
            folderExists = stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (!folderExists || stat(candidate, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        rc = strlen(candidate) < pathSizeBytes ? HostOk : HostErrorBufferOverflow;
        if (rc == HostOk)
            memcpy(path, candidate, strlen(candidate) + 1);
        break;
    }
    pthread_mutex_unlock(&ThemeLock);
    return rc;
}

HOST_API uint32_t SoundThemeFindIndex(const char *theme, char *path, uint32_t pathSizeBytes)
{
    if (path == nullptr || pathSizeBytes == 0)
        return HostErrorBufferOverflow;
    path[0] = 0;
    if (theme == nullptr || !SoundThemeIsSafeName(theme, SoundThemeNameBytes))
        return HostErrorInvalidParameter;
    pthread_mutex_lock(&ThemeLock);
    SoundThemeSearch *s = &ThemeSearch;
    FillBases(s);
    uint32_t rc = HostErrorFileNotFound;
    for (uint32_t b = 0; b < s->BaseCount && rc == HostErrorFileNotFound; b++) {
        int64_t length = ReadIndexFile(s->Bases[b], theme);
        SoundThemeIndex index;
        if (length < 0 || SoundThemeParseIndex(ThemeIndexText, uint32_t(length), &index) != HostOk)
            continue;
        int n = snprintf(path, pathSizeBytes, "%s/%s/index.theme", s->Bases[b], theme);
        rc = n > 0 && uint32_t(n) < pathSizeBytes ? HostOk : HostErrorBufferOverflow;
        if (rc != HostOk)
            path[0] = 0;
    }
    pthread_mutex_unlock(&ThemeLock);
    return rc;
}
