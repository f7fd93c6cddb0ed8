// SPDX-License-Identifier: MIT
// Whether the desktop's sound server (PulseAudio, or PipeWire's Pulse server)
// answers. Both default output choices use it: the speaker and the media
// control library pick `pulse` when it answers, else `alsa`.
#pragma once
#include "platform/kernel/host.h"

// 1 when a server listens at an address of PULSE_SERVER (a list separated by
// spaces: unix:PATH, /PATH, tcp:HOST[:PORT], HOST[:PORT]; a leading {ID} is
// passed over), or, with PULSE_SERVER unset or empty, at the socket
// $XDG_RUNTIME_DIR/pulse/native; else 0. Only a connect: no protocol is
// spoken, so it costs microseconds for a local socket and at most about
// 200 ms per TCP address that does not answer. Any thread.
HOST_API int SoundServerAnswers(void) HOST_SYMBOL(SoundServerAnswers);
