// SPDX-License-Identifier: MIT
/* Raising system alarms from any program, in C (C99 or later) or C++.
 *
 *     #include <tolv/alarm.h>
 *     unsigned answer = tolv_alarm(TOLV_ALARM_WARNING);
 *
 * Build with `pkg-config --cflags --libs tolv`, or in CMake with
 * find_package(TOLV) and target_link_libraries(app PRIVATE TOLV::host).
 */
#ifndef TOLV_ALARM_H
#define TOLV_ALARM_H

#if defined(__GNUC__)
#define TOLV_ALARM_API __attribute__((visibility("default")))
#else
#define TOLV_ALARM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Alarm codes with a meaning of their own; any other number is an alarm too,
 * sounded as the profile configures it. */
enum {
    TOLV_ALARM_WARNING = 0,
    TOLV_ALARM_NOTE = 1,
    TOLV_ALARM_ERROR = 2,
    TOLV_ALARM_STARTUP = 7
};

/* Requests to the running service, raised through the same call. */
enum {
    TOLV_REQUEST_CLEAR_ERROR = 998,    /* forget the recorded device error, re-read EnableSounds */
    TOLV_REQUEST_RELOAD_VOLUME = 999,  /* re-read Volume and ApplyVolumeToAll */
    TOLV_REQUEST_RELOAD_ENTRY = 1000   /* + N (0 to 12): reload the preloaded sound of code N (only codes 3 to 6 have one) */
};

/* Raises alarm `code` through the window system's alarm call: the installed
 * alarm hooks first (the TOLV service answers before its sound plays), then,
 * for codes 0 to 2 when no hook takes it, the window system's own tone.
 * Returns nonzero when the alarm was taken care of, 0 when not (for instance
 * a code with no sound configured). Safe to call from any thread and any
 * process of the session, also from a forked child.
 *
 * The hand-over to the service returns within 200 ms of the call's start
 * (plus scheduling delays), however many callers raise at once. When the
 * service is busy sounding an earlier alarm for longer than that, or does
 * not answer within the 200 ms, the answer is 1: the code has been handed
 * over and sounds when the service is free, unless a later alarm from any
 * caller replaces it first (of the alarms raised while the service was
 * busy, only the latest is sounded, once). A busy service answers at once,
 * without waiting out the 200 ms. A caller that could not even hand its
 * code over in that time (another caller stopped half-way, for instance in
 * a debugger) also gets 1, and its code is not sounded.
 *
 * Without a service, the window system's own tone for codes 0 to 2 sounds
 * in the calling thread, and the call returns when it has ended. */
TOLV_ALARM_API unsigned tolv_alarm(unsigned code);

#ifdef __cplusplus
}
#endif

#endif /* TOLV_ALARM_H */
