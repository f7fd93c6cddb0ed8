// SPDX-License-Identifier: MIT
// The shell's settings checked at start, and lost output writes said.
#pragma once

// Checks TOLV_PREFIX (absolute), TOLV_SPEAKER and TOLV_AUDIO (one of their
// forms; the FILE of log: and wav: opens for writing). ExitOk, or ExitUsage
// after a message on stderr that names the setting and the accepted forms.
int ShellSettingsCheck(void);

// Says on stderr how many tones of the log: speaker and periods of the wav:
// output could not be written since the last time it said so; nothing when
// none were lost.
void ShellSayLostWrites(void);
