// SPDX-License-Identifier: MIT
// Sound themes: the freedesktop sound-naming ids (`dialog-warning`, `bell`)
// that a sound entry names as `theme:ID`, looked up in the installed sound
// themes as the freedesktop Sound Theme Specification says.
// The pure part parses index.theme text and lists the candidate files in
// search order; the Linux part reads the index files, probes the candidates
// and gives the first match. Playing it is not done here.
//
// Search order, first existing candidate wins (sections of that standard):
//   for each theme of the chain: the chosen theme, then the themes it
//       inherits, depth first, each once, then "freedesktop" (5; 4 Table 1
//       Inherits; 3: freedesktop must always be searched), then no theme,
//     for each output profile: "stereo", then none (5: the requested
//         profile, "stereo", then no profile; stereo is all we play),
//       for each directory of the index's Directories, in order, whose
//           OutputProfile is that profile (4 Table 2; no key = no profile;
//           deep ones such as stereo/alerts and "." as __custom uses, 3 and 5),
//         for each base directory that holds the theme (3),
//           for the id, then each shorter id cut at its last '-' (5),
//             for the locale: LC_MESSAGES whole (code set kept), cut at '@',
//                 cut at '_', then "C", then no locale folder (5),
//               .disabled, .oga, .ogg, .wav (5).
//   The unthemed files are the same loops over BASE/[LOCALE/]ID.EXT.
// A .disabled candidate that exists ends the lookup: the sound is not
// available (3). Ids are checked against the Sound Naming Specification
// (lower-case ASCII letters, digits, '_', '-', '.'); theme names are ASCII
// without ',' or blanks (3).
// Base directories: $XDG_DATA_HOME/sounds (~/.local/share/sounds when
// unset), then DIR/sounds for each absolute DIR of $XDG_DATA_DIRS
// (/usr/local/share:/usr/share when unset). A theme's index.theme is the
// first found along the bases (3); a theme without one is not searched.
// Caches of looked-up files check the modification times of the top-level
// theme directories at most every 5 s (8): SoundThemeStamp.
#pragma once
#include "platform/kernel/host.h"

enum : uint32_t {
    SoundThemeNameBytes = 64,       // a theme, directory or locale name, terminated
    SoundThemeIdBytes = 128,        // a sound id, terminated
    SoundThemeListCount = 8,        // Inherits kept per index
    SoundThemeDirectoryCount = 16,  // Directories kept per index
    SoundThemeDirectoryBytes = 128, // a directory of a theme, maybe several levels deep, terminated
    SoundThemeChainCount = 16,      // themes searched at most, freedesktop always among them
    SoundThemeBaseCount = 8,        // base directories searched at most
    SoundThemeBaseBytes = 256,      // a base directory, terminated
    SoundThemeLocaleCount = 4,      // locale variants before the unlocalised one
    SoundThemeIndexCapBytes = 65536,  // bytes of an index.theme that are read
};

#define SoundThemePrefix "theme:"
#define SoundThemeDefault "freedesktop"

// A directory's OutputProfile.
enum : uint8_t { SoundThemeProfileNone = 0, SoundThemeProfileStereo = 1, SoundThemeProfileOther = 2 };

// What an index.theme says that the lookup needs.
struct SoundThemeIndex {
    uint32_t ParentCount;
    char Parents[SoundThemeListCount][SoundThemeNameBytes];          // Inherits, in order
    uint32_t DirectoryCount;
    char Directories[SoundThemeDirectoryCount][SoundThemeDirectoryBytes];  // in order, "." kept
    uint8_t Profiles[SoundThemeDirectoryCount];                      // SoundThemeProfile* of each
};

// One theme of the chain and which bases hold a directory of it.
struct SoundThemeLink {
    char Name[SoundThemeNameBytes];
    uint32_t BaseMask;      // bit b: base b holds NAME/
    SoundThemeIndex Index;
};

// Everything a lookup walks, and its cursor. Filled by the caller (the Linux
// part, a test or a fuzzer); SoundThemeSearchStart sets the cursor.
struct SoundThemeSearch {
    char Id[SoundThemeIdBytes];
    uint32_t BaseCount;
    char Bases[SoundThemeBaseCount][SoundThemeBaseBytes];
    uint32_t LocaleCount;
    char Locales[SoundThemeLocaleCount][SoundThemeNameBytes];
    uint32_t ChainCount;
    SoundThemeLink Chain[SoundThemeChainCount];
    // Cursor.
    uint32_t Phase, Theme, Profile, Directory, Base, IdLength, Locale, Extension;
};

// ---- Pure part: no files, no environment -------------------------------------------------------

// The id of a `theme:ID` file name (the prefix in any letter case), or null
// when `fileName` is not one.
HOST_API const char *SoundThemeEntryId(const char *fileName) HOST_SYMBOL(SoundThemeEntryId);
// Truth value: `name` can be one path component: 1 to `sizeBytes` - 1 bytes
// of printable ASCII, not "." or "..", no '/', '\\', ',' or blanks.
HOST_API uint32_t SoundThemeIsSafeName(const char *name, uint32_t sizeBytes) HOST_SYMBOL(SoundThemeIsSafeName);
// Truth value: `id` is a sound name as the Sound Naming Specification
// allows: 1 to SoundThemeIdBytes - 1 bytes of 'a'-'z', '0'-'9', '_', '-' and
// '.', and not "." or "..".
HOST_API uint32_t SoundThemeIsValidId(const char *id) HOST_SYMBOL(SoundThemeIsValidId);
// Truth value: `directory` is "." or one or more safe names joined by '/'
// (no leading, trailing or doubled '/'), fitting SoundThemeDirectoryBytes.
HOST_API uint32_t SoundThemeIsSafeDirectory(const char *directory) HOST_SYMBOL(SoundThemeIsSafeDirectory);
// Parses index.theme text (desktop-entry syntax: [Group] lines, Key=Value
// with blanks around '=' ignored, '#' comment lines, lists split at ',', ';'
// and blanks) of `lengthBytes` bytes. Keeps the first SoundThemeListCount
// safe names of Inherits, and the first SoundThemeDirectoryCount safe
// directories of Directories with the OutputProfile of each one's group
// (no group or no key: none). Returns HostOk, or
// HostErrorInvalidParameter when the text has no [Sound Theme] group (then
// `index` is empty). The first occurrence of a group or key counts.
HOST_API uint32_t SoundThemeParseIndex(const char *text, uint32_t lengthBytes, SoundThemeIndex *index) HOST_SYMBOL(SoundThemeParseIndex);
// Fills `variants` with the lookup variants of a locale value such as
// LC_MESSAGES gives: the value whole, cut at '@', cut at '_', then C, each
// once ("de_DE.UTF-8@euro" gives de_DE.UTF-8@euro, de_DE.UTF-8, de, C; an
// empty value gives C alone; unsafe names are left out). Returns the count.
HOST_API uint32_t SoundThemeLocaleVariants(const char *locale, char variants[SoundThemeLocaleCount][SoundThemeNameBytes]) HOST_SYMBOL(SoundThemeLocaleVariants);
// Sets the cursor of `search` to its first candidate.
HOST_API void SoundThemeSearchStart(SoundThemeSearch *search) HOST_SYMBOL(SoundThemeSearchStart);
// Writes the next candidate path into `path`: 1, or 0 when the search is
// done. Candidates that do not fit `pathSizeBytes` are passed over.
HOST_API uint32_t SoundThemeSearchNext(SoundThemeSearch *search, char *path, uint32_t pathSizeBytes) HOST_SYMBOL(SoundThemeSearchNext);

// ---- Linux part ---------------------------------------------------------------------------------

// Resolves sound id `id` in theme `theme` (null or empty: freedesktop) into
// the absolute path of a regular file. Returns HostOk; HostErrorFileNotFound
// when nothing matches; HostErrorSoundDisabled when a .disabled file ends the
// lookup (its path is written); HostErrorInvalidParameter when the id is not
// a sound name; HostErrorBufferOverflow when the match does not fit. Safe
// from any thread; reads the index files and probes candidates, nothing kept.
HOST_API uint32_t SoundThemeResolve(const char *theme, const char *id, char *path, uint32_t pathSizeBytes) HOST_SYMBOL(SoundThemeResolve);
// The chain that `theme` is searched in (as SoundThemeResolve builds it),
// its names joined by ", " into `names`. Returns the count of themes.
HOST_API uint32_t SoundThemeChainNames(const char *theme, char *names, uint32_t namesSizeBytes) HOST_SYMBOL(SoundThemeChainNames);
// A number that changes when a theme directory of the chain of `theme`
// changes: the modification times of the base directories, of each theme's
// top-level directory in every base and of its listed directories. Equal
// numbers: nothing to reload. Reads the index files; for a caller's timer.
HOST_API uint64_t SoundThemeStamp(const char *theme) HOST_SYMBOL(SoundThemeStamp);
// Finds the index.theme that describes `theme` (the first along the bases)
// and writes its path. Returns HostOk; HostErrorFileNotFound when the theme
// is installed nowhere (or its index does not parse); HostErrorInvalidParameter
// for a name that is not safe; HostErrorBufferOverflow.
HOST_API uint32_t SoundThemeFindIndex(const char *theme, char *path, uint32_t pathSizeBytes) HOST_SYMBOL(SoundThemeFindIndex);
