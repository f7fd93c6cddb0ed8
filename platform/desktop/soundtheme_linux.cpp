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

static uint32_t ChainHolds(const SoundThemeSearch *s, const char *name)
{
    for (uint32_t i = 0; i < s->ChainCount; i++)
        if (strcmp(s->Chain[i].Name, name) == 0)
            return 1;
    return 0;
}

// Appends theme `name` and then, depth first, the themes it inherits. A theme
// already in the chain, an unsafe name, or a theme without an index file
// anywhere along the bases adds nothing. The last slot is kept for
// freedesktop, which every lookup must reach however long the chain.
static void AddTheme(SoundThemeSearch *s, const char *name)
{
    uint32_t room = SoundThemeChainCount - (strcmp(name, SoundThemeDefault) == 0 || ChainHolds(s, SoundThemeDefault) ? 0 : 1);
    if (s->ChainCount >= room || !SoundThemeIsSafeName(name, SoundThemeNameBytes) || ChainHolds(s, name))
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

// Fills the bases, locale and chain of theme `theme` into ThemeSearch.
static void BuildChain(SoundThemeSearch *s, const char *theme)
{
    FillBases(s);
    s->LocaleCount = SoundThemeLocaleVariants(LocaleOfMessages(), s->Locales);
    s->ChainCount = 0;
    AddTheme(s, theme != nullptr && theme[0] != 0 ? theme : SoundThemeDefault);
    AddTheme(s, SoundThemeDefault);
}

static bool EndsWith(const char *text, const char *suffix)
{
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

enum : uint32_t {
    CandidateBytes = SoundThemeBaseBytes + 2 * SoundThemeNameBytes + SoundThemeDirectoryBytes + SoundThemeIdBytes + 16,
    FolderMemoCount = 32,
};

// The folders one lookup has looked at, and whether each is one; guarded by ThemeLock.
static char FolderMemo[FolderMemoCount][CandidateBytes];
static uint8_t FolderMemoIsFolder[FolderMemoCount];
static uint32_t FolderMemoUsed, FolderMemoNext;

static bool FolderExists(const char *folder)
{
    for (uint32_t i = 0; i < FolderMemoUsed; i++)
        if (strcmp(FolderMemo[i], folder) == 0)
            return FolderMemoIsFolder[i] != 0;
    struct stat st;
    bool exists = stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
    uint32_t slot = FolderMemoNext;
    FolderMemoNext = (FolderMemoNext + 1) % FolderMemoCount;
    if (FolderMemoUsed < FolderMemoCount)
        FolderMemoUsed++;
    memcpy(FolderMemo[slot], folder, strlen(folder) + 1);
    FolderMemoIsFolder[slot] = exists;
    return exists;
}

HOST_API uint32_t SoundThemeResolve(const char *theme, const char *id, char *path, uint32_t pathSizeBytes)
{
    if (path == nullptr || pathSizeBytes == 0)
        return HostErrorBufferOverflow;
    path[0] = 0;
    if (id == nullptr || !SoundThemeIsValidId(id))
        return HostErrorInvalidParameter;
    pthread_mutex_lock(&ThemeLock);
    SoundThemeSearch *s = &ThemeSearch;
    memset(s->Id, 0, sizeof s->Id);
    memcpy(s->Id, id, strlen(id));
    BuildChain(s, theme);

    uint32_t rc = HostErrorFileNotFound;
    char candidate[CandidateBytes];
    // Candidates come folder by folder, and most locale folders do not
    // exist: one look at a folder spares the looks at its four names, and
    // the folders looked at in this lookup are remembered, since each
    // shorter id walks the same ones again.
    char folder[CandidateBytes] = "";
    bool folderExists = false;
    FolderMemoUsed = FolderMemoNext = 0;
    SoundThemeSearchStart(s);
    while (SoundThemeSearchNext(s, candidate, sizeof candidate)) {
        struct stat st;
        size_t folderLength = size_t(strrchr(candidate, '/') - candidate);
        if (strncmp(folder, candidate, folderLength) != 0 || folder[folderLength] != 0) {
            memcpy(folder, candidate, folderLength);
            folder[folderLength] = 0;
            folderExists = FolderExists(folder);
        }
        if (!folderExists || stat(candidate, &st) != 0)
            continue;
        // Any .disabled entry but a folder switches the sound off.
        bool disabled = EndsWith(candidate, ".disabled");
        if (disabled ? S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
            continue;
        rc = strlen(candidate) < pathSizeBytes ? (disabled ? HostErrorSoundDisabled : HostOk) : HostErrorBufferOverflow;
        if (rc != HostErrorBufferOverflow)
            memcpy(path, candidate, strlen(candidate) + 1);
        break;
    }
    pthread_mutex_unlock(&ThemeLock);
    return rc;
}

HOST_API uint32_t SoundThemeChainNames(const char *theme, char *names, uint32_t namesSizeBytes)
{
    if (names == nullptr || namesSizeBytes == 0)
        return 0;
    names[0] = 0;
    pthread_mutex_lock(&ThemeLock);
    SoundThemeSearch *s = &ThemeSearch;
    BuildChain(s, theme);
    uint32_t count = s->ChainCount, used = 0;
    for (uint32_t i = 0; i < count; i++) {
        int n = snprintf(names + used, namesSizeBytes - used, "%s%s", i ? ", " : "", s->Chain[i].Name);
        if (n < 0 || used + uint32_t(n) >= namesSizeBytes)
            break;
        used += uint32_t(n);
    }
    pthread_mutex_unlock(&ThemeLock);
    return count;
}

// Folds the identity and modification time of `path` (or its absence) into `stamp`.
static void FoldStamp(uint64_t *stamp, const char *path)
{
    struct stat st;
    uint64_t value = 0x9E3779B97F4A7C15ull;
    if (stat(path, &st) == 0)
        value = uint64_t(st.st_mtim.tv_sec) * 1000000007ull ^ uint64_t(st.st_mtim.tv_nsec) ^ uint64_t(st.st_ino) << 20 ^
                uint64_t(st.st_ctim.tv_nsec) << 7;
    *stamp = (*stamp ^ value) * 0x100000001B3ull + 1;
}

HOST_API uint64_t SoundThemeStamp(const char *theme)
{
    pthread_mutex_lock(&ThemeLock);
    SoundThemeSearch *s = &ThemeSearch;
    BuildChain(s, theme);
    uint64_t stamp = 0xCBF29CE484222325ull;
    char dir[SoundThemeBaseBytes + SoundThemeNameBytes + SoundThemeDirectoryBytes + 4];
    for (uint32_t b = 0; b < s->BaseCount; b++)
        FoldStamp(&stamp, s->Bases[b]);
    for (uint32_t i = 0; i < s->ChainCount; i++) {
        const SoundThemeLink *link = &s->Chain[i];
        for (const char *c = link->Name; *c; c++)
            stamp = (stamp ^ uint8_t(*c)) * 0x100000001B3ull;
        for (uint32_t b = 0; b < s->BaseCount; b++) {
            snprintf(dir, sizeof dir, "%s/%s", s->Bases[b], link->Name);
            FoldStamp(&stamp, dir);
            for (uint32_t d = 0; d < link->Index.DirectoryCount; d++) {
                if (strcmp(link->Index.Directories[d], ".") == 0)
                    continue;
                snprintf(dir, sizeof dir, "%s/%s/%s", s->Bases[b], link->Name, link->Index.Directories[d]);
                FoldStamp(&stamp, dir);
            }
        }
    }
    pthread_mutex_unlock(&ThemeLock);
    return stamp;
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
