// SPDX-License-Identifier: MIT
// Asks an X server about its audible bell through Xlib's XKB calls (another
// client library than the bridge's), or switches it: `helper_xkb_controls
// DISPLAY [on|off]` prints "audible-bell 1" or "audible-bell 0" (after the
// switch, when one is asked for). Exit status 1 when the display or its XKB
// extension cannot be used.
#include <X11/XKBlib.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    int major = XkbMajorVersion, minor = XkbMinorVersion, event = 0, error = 0, reason = 0;
    Display *display = XkbOpenDisplay(argv[1], &event, &error, &major, &minor, &reason);
    if (display == nullptr) {
        fprintf(stderr, "helper_xkb_controls: cannot open %s with XKB (reason %d)\n", argv[1], reason);
        return 1;
    }
    if (argc > 2)
        XkbChangeEnabledControls(display, XkbUseCoreKbd, XkbAudibleBellMask,
                                 strcmp(argv[2], "on") == 0 ? XkbAudibleBellMask : 0);
    XkbDescPtr keyboard = XkbGetKeyboard(display, XkbControlsMask, XkbUseCoreKbd);
    if (keyboard == nullptr || XkbGetControls(display, XkbAllControlsMask, keyboard) != Success) {
        fprintf(stderr, "helper_xkb_controls: no controls\n");
        return 1;
    }
    printf("audible-bell %d\n", (keyboard->ctrls->enabled_ctrls & XkbAudibleBellMask) ? 1 : 0);
    XkbFreeKeyboard(keyboard, 0, True);
    XCloseDisplay(display);
    return 0;
}
