// SPDX-License-Identifier: MIT
// The tools module's entry, between the tolv program and libtolv_tools.so.
#pragma once

#define TOOLS_MODULE "tolv_tools"
#define TOOLS_ENTRY "ToolsCommand"
#define TOOLS_API extern "C" __attribute__((visibility("default")))

// Runs `tolv COMMAND ARGS...` for a command the module serves (argv as main
// has it, argv[1] the command): its exit status.
typedef int (*ToolsCommandProc)(int argc, char **argv);
TOOLS_API int ToolsCommand(int argc, char **argv);
// Truth value: `command` is one the module serves. Pure; in the program and
// the module alike.
int IsToolsCommand(const char *command);
