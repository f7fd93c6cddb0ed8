// SPDX-License-Identifier: MIT
// The tools module (libtolv_tools.so): every command of the tolv program but
// `alarm` and `demo`, which the program serves itself. Loaded by name by the
// program for these commands only, so that libsndfile, ALSA and X are mapped
// by the commands that use them and by no `tolv alarm`.
#include "config/format_text.h"
#include "shell/shell.h"
#include "tools/commands.h"
#include "tools/tool.h"
#include "tools/tune_tools.h"

#include <locale.h>

#include <cstdio>
#include <cstring>

// The usage of one command, for `tolv COMMAND --help`; null for an unknown one.
static const char *CommandUsage(const char *command)
{
    if (strcmp(command, "shell") == 0)
        return "usage: tolv shell\n"
               "Runs the alarm sound service of this session in the foreground until SIGINT or SIGTERM.\n"
               "A first run lays out the default prefix. While it runs, the bells of the X display that\n"
               "DISPLAY names are raised as alarms (see [TOLV_Bells] in the README; TOLV_X11_BELL=0 leaves\n"
               "them alone). Exit status: 0 after a clean stop, 1 when the start failed, 3 when a live\n"
               "service already runs in this session.\n";
    if (strcmp(command, "init") == 0)
        return "usage: tolv init\n"
               "Restores every missing default file: the profile VORN.INI (unless MMBASE names your own),\n"
               "the tunes and the chime under C:\\SOUNDS, and <prefix>/system.ini. Existing files are\n"
               "never touched.\n";
    if (strcmp(command, "doctor") == 0)
        return DoctorUsage;
    if (strcmp(command, "entry") == 0 || strcmp(command, "setting") == 0 || strcmp(command, "error") == 0 ||
        strcmp(command, "bell") == 0)
        return ProfileCommandUsage(command);
    if (strcmp(command, "system") == 0)
        return SystemUsage;
    if (strcmp(command, "tune") == 0)
        return "usage: tolv tune check FILE[+SECTION]\n"
               "       tolv tune render FILE[+SECTION] OUT.wav\n"
               "check shows a tune note by note as the service would sound it; render writes it to a WAV\n"
               "file as the speaker sounds it.\n";
    return nullptr;
}

static int Usage(const char *problem)
{
    fprintf(stderr, "tolv: %s\n(run 'tolv --help' for the commands)\n", problem);
    return ExitUsage;
}

TOOLS_API int ToolsCommand(int argc, char **argv)
{
    // Double-byte stepping in profile values and tune names follows the
    // user's code set, which only the environment's locale tells.
    setlocale(LC_CTYPE, "");
    TextInitCodePage();
    const char *command = argv[1];
    const char *usage = CommandUsage(command);
    for (int i = 2; usage && i < argc; i++)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage, stdout);
            return ExitOk;
        }
    if (strcmp(command, "shell") == 0)
        return argc == 2 ? ShellCommand() : Usage("shell takes no arguments");
    if (strcmp(command, "init") == 0)
        return argc == 2 ? (EnsureDefaultPrefix(1, 1) ? ExitOk : ExitFailure) : Usage("init takes no arguments");
    if (strcmp(command, "doctor") == 0)
        return DoctorCommand(argc - 2, argv + 2);
    if (strcmp(command, "entry") == 0 || strcmp(command, "setting") == 0 || strcmp(command, "error") == 0 ||
        strcmp(command, "bell") == 0)
        return ProfileCommand(argc - 1, argv + 1);
    if (strcmp(command, "system") == 0)
        return SystemCommand(argc - 2, argv + 2);
    if (strcmp(command, "tune") == 0)
        return TuneCommand(argc - 2, argv + 2);
    return Usage("unknown command");
}
