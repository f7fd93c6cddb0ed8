// SPDX-License-Identifier: MIT
// Rings a flood of XKB bells on a display: `helper_bell_flood DISPLAY
// CLIENTS COUNT [force]` opens CLIENTS connections and rings COUNT unnamed
// bells on each, taking turns, forced (XkbForceBell: announced to no client)
// when asked. Ends once the server has taken every request, printing
// "rung N"; exit status 1 when the display or its XKB extension cannot be
// used.
#include <xcb/xcb.h>
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdio>
#include <cstdlib>
#include <cstring>

enum { ClientLimit = 64 };

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    int clients = atoi(argv[2]), count = atoi(argv[3]);
    uint8_t force = argc > 4 && strcmp(argv[4], "force") == 0;
    if (clients < 1 || clients > ClientLimit || count < 0)
        return 2;
    xcb_connection_t *c[ClientLimit];
    for (int i = 0; i < clients; i++) {
        c[i] = xcb_connect(argv[1], nullptr);
        xcb_xkb_use_extension_reply_t *use =
            xcb_connection_has_error(c[i]) ? nullptr
                                           : xcb_xkb_use_extension_reply(c[i], xcb_xkb_use_extension(c[i], 1, 0), nullptr);
        if (use == nullptr || !use->supported) {
            fprintf(stderr, "helper_bell_flood: no XKB on %s\n", argv[1]);
            return 1;
        }
        free(use);
    }
    long rung = 0;
    for (int n = 0; n < count; n++)
        for (int i = 0; i < clients; i++, rung++)
            xcb_xkb_bell(c[i], XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_BELL_CLASS_DFLT_XI_CLASS, XCB_XKB_ID_DFLT_XI_ID, 0,
                         force, 0, 0, 0, XCB_NONE, XCB_NONE);
    // A round trip on each connection: the server has handled every bell
    // before its answer.
    for (int i = 0; i < clients; i++) {
        free(xcb_get_input_focus_reply(c[i], xcb_get_input_focus(c[i]), nullptr));
        xcb_disconnect(c[i]);
    }
    printf("rung %ld\n", rung);
    return 0;
}
