// SPDX-License-Identifier: MIT
// Sound themes: the freedesktop sound-naming ids (`dialog-warning`, `bell`)
// that a sound entry names as `theme:ID`, looked up in the installed sound
// themes. The pure part parses index.theme text and lists the candidate files
// in search order; the Linux part reads the index files, probes the
// candidates and gives the first regular file. Playing it is not done here.
//
// Search order, first match wins:
//   for each theme of the chain (the chosen theme, then its Inherits depth
//       first, each theme once, then "freedesktop" when not met before),
//     for the id, then each shorter id (`a-b-c`, `a-b`, `a`),
//       for each directory of the theme whose OutputProfile is stereo,
//         for the locale variants (`de_DE@euro`, `de_DE`, `de`, `C`), then none,
//           for each base directory holding the theme,
//             .oga, .ogg, .wav;
//   then the unthemed files: for each id, base and extension, BASE/ID.EXT.
// Base directories: $XDG_DATA_HOME/sounds (~/.local/share/sounds when
// unset), then DIR/sounds for each absolute DIR of $XDG_DATA_DIRS
// (/usr/local/share:/usr/share when unset). A theme's index.theme is the first
// found along the bases; a theme without one is not searched.
#pragma once
#include "platform/kernel/host.h"

enum : uint32_t {
    SoundThemeNameBytes = 64,       // a theme, directory or locale name, terminated
    SoundThemeIdBytes = 128,        // a sound id, terminated
    SoundThemeListCount = 8,        // Inherits and stereo Directories kept per index
    SoundThemeChainCount = 8,       // themes searched at most
    SoundThemeBaseCount = 8,        // base directories searched at most
    SoundThemeBaseBytes = 256,      // a base directory, terminated
    SoundThemeLocaleCount = 4,      // locale variants before the unlocalised one
    SoundThemeIndexCapBytes = 65536,  // bytes of an index.theme that are read
};

#define SoundThemePrefix "theme:"
#define SoundThemeDefault "freedesktop"

// What an index.theme says that the lookup needs.
struct SoundThemeIndex {
    uint32_t ParentCount;
    char Parents[SoundThemeListCount][SoundThemeNameBytes];          // Inherits, in order
    uint32_t DirectoryCount;
    char Directories[SoundThemeListCount][SoundThemeNameBytes];      // stereo ones, in order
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
    uint32_t Phase, Theme, IdLength, Directory, Locale, Base, Extension;
};

// ---- Pure part: no files, no environment -------------------------------------------------------

// The id of a `theme:ID` file name (the prefix in any letter case), or null
// when `fileName` is not one.
HOST_API const char *SoundThemeEntryId(const char *fileName);
// Truth value: `name` can be one path component: 1 to `sizeBytes` - 1 bytes,
// not "." or "..", no '/', '\\', control bytes, ',' or blanks.
HOST_API uint32_t SoundThemeIsSafeName(const char *name, uint32_t sizeBytes);
// Parses index.theme text (desktop-entry syntax: [Group] lines, Key=Value
// with blanks around '=' ignored, '#' comment lines, lists split at ',', ';'
// and blanks) of `lengthBytes` bytes. Keeps the first SoundThemeListCount
// safe names of Inherits, and of Directories those whose group says
// OutputProfile=stereo or says none. Returns HostOk, or
// HostErrorInvalidParameter when the text has no [Sound Theme] group (then
// `index` is empty). The first occurrence of a group or key counts.
HOST_API uint32_t SoundThemeParseIndex(const char *text, uint32_t lengthBytes, SoundThemeIndex *index);
// Fills `variants` with the lookup variants of a locale value such as
// LC_MESSAGES gives ("de_DE.UTF-8@euro" gives de_DE@euro, de_DE, de, C; the
// code set is dropped; "C", "POSIX" and empty give C alone). Returns the count.
HOST_API uint32_t SoundThemeLocaleVariants(const char *locale, char variants[SoundThemeLocaleCount][SoundThemeNameBytes]);
// Sets the cursor of `search` to its first candidate.
HOST_API void SoundThemeSearchStart(SoundThemeSearch *search);
// Writes the next candidate path into `path`: 1, or 0 when the search is
// done. Candidates that do not fit `pathSizeBytes` are passed over.
HOST_API uint32_t SoundThemeSearchNext(SoundThemeSearch *search, char *path, uint32_t pathSizeBytes);

// ---- Linux part ---------------------------------------------------------------------------------

// Resolves sound id `id` in theme `theme` (null or empty: freedesktop) into
// the absolute path of a regular file. Returns HostOk; HostErrorFileNotFound
// when nothing matches; HostErrorInvalidParameter when the id is not a safe
// name; HostErrorBufferOverflow when the match does not fit. Safe from any
// thread; reads the index files and probes candidates, nothing is kept.
HOST_API uint32_t SoundThemeResolve(const char *theme, const char *id, char *path, uint32_t pathSizeBytes);
// Finds the index.theme that describes `theme` (the first along the bases)
// and writes its path. Returns HostOk; HostErrorFileNotFound when the theme
// is installed nowhere (or its index does not parse); HostErrorInvalidParameter
// for a name that is not safe; HostErrorBufferOverflow.
HOST_API uint32_t SoundThemeFindIndex(const char *theme, char *path, uint32_t pathSizeBytes);
