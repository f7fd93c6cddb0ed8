// SPDX-License-Identifier: MIT
// The tune tools of the tolv command: check a tune file section and show its
// notes as the service would sound them, and render it to a WAV file.
#pragma once

// `argv[0]` is "check" or "render". Exit status: 0 ok (check: no warnings;
// render: file written), 1 problems (check: warnings or the tune cannot be
// read; render: nothing to sound or the WAV cannot be written), 2 bad usage.
int TuneCommand(int argc, char **argv);
