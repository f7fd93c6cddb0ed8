// SPDX-License-Identifier: MIT
// The X bell bridge: a thread of the shell's process that selects XKB bell
// notifications on the display and raises each bell as an alarm, like any
// other program of the session would. It runs on XCB rather than Xlib
// because Xlib ends the whole process when its display goes away, and the
// display's end must end only the bridge. The server's audible bell is
// switched off through the XKB per-client auto-reset controls (the request
// behind XkbSetAutoResetControls), set before the bell is turned off, so
// the server turns it back on as soon as this connection closes: at a clean
// stop, a crash or a SIGKILL alike.
//
// A forced bell (XkbForceBell: audible whatever the controls say) is sounded
// by the server itself and announced to no client, so a second thread
// watches for forced XKB bell requests of every client through the RECORD
// extension, where the server has it, and passes those on too.
#include "shell/bell_bridge.h"
#include "shell/service_manager.h"

#include "config/format_entry.h"
#include "platform/kernel/kernel.h"
#include "platform/profile/profile.h"
#include "platform/window/window.h"

#include <xcb/record.h>
#include <xcb/xcb.h>
// The XKB header names a field after a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#define AppBells "TOLV_Bells"

enum : uint32_t {
    BellNameBytes = 64,
    BellAtomCacheCount = 64,
    BellBatchMax = 16,           // distinct codes raised per batch of queued bells
    BellStartWaitMs = 3000,      // for the display to answer at start
    BellReasonBytes = 200,
    BellDisplayBytes = 256,
};

struct BellDefault {
    const char *Name;
    uint32_t Code;
};

static const BellDefault BellDefaults[] = {
    {"None", 0},       {"TerminalBell", 0}, {"Info", 1},     {"MinorError", 2}, {"MajorError", 2},
    {"BadValue", 2},   {"Failure", 2},      {"Question", 3}, {"Start", 7},
};

struct BellAtomName {
    uint32_t Atom;
    char Name[BellNameBytes];
};

// The names of the bell atoms one thread has met, asked on `Connection`.
struct BellAtomCache {
    xcb_connection_t *Connection;
    uint32_t Count;
    BellAtomName Atoms[BellAtomCacheCount];
};

// What the thread that records forced bells owns.
struct ForcedBellWatch {
    pthread_t Thread;
    int Running;
    xcb_connection_t *Data;       // carries the recorded requests
    uint32_t Context;
    uint32_t Profile;
    BellAtomCache Names;          // on its own control connection
    int Started;                  // the server began sending (guarded by Bridge.Lock)
};

enum : uint32_t {
    RecordFromClient = 1,         // categories of the recorded data
    RecordStartOfData = 4,
    RecordEndOfData = 5,
    XkbBellRequestBytes = 28,
};

// The bridge's one record. The start fields are guarded by Lock; the rest
// belong to the bridge thread once it runs.
static struct {
    // Start and stop (Lock).
    pthread_mutex_t Lock;
    pthread_cond_t Changed;
    int Verdict;                   // 0 pending, 1 running, -1 failed
    int Abandoned;                 // the starter gave up waiting; the thread cleans up alone
    char Reason[BellReasonBytes];  // why it does not run
    // Set before the thread starts.
    pthread_t Thread;
    int ThreadStarted;
    int StopFds[2];                // a byte on [1] ends the thread
    BellRaiseProc Raise;
    char Display[BellDisplayBytes];
    // The bridge thread's own.
    xcb_connection_t *Connection;
    uint8_t XkbEventBase;
    uint8_t XkbMajorOpcode;
    uint32_t Profile;
    BellAtomCache Names;
    ForcedBellWatch Forced;
    char ForcedNote[BellReasonBytes];   // "" or why forced bells are not passed on
} Bridge = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, "", {}, 0, {-1, -1}, nullptr, "",
            nullptr, 0, 0, 0, {}, {}, ""};

// ---- Names and codes ----------------------------------------------------------------------

uint32_t BellDefaultCode(const char *name)
{
    if (name == nullptr || name[0] == 0)
        return 0;
    for (const BellDefault &d : BellDefaults)
        if (strcmp(d.Name, name) == 0)
            return d.Code;
    return 0;
}

// Reads a whole code 0-4294967295 that is no request code: 1 with `*code`.
static int ParseBellCode(const char *text, uint32_t *code)
{
    while (*text == ' ' || *text == '\t')
        text++;
    uint64_t n = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + uint64_t(*p - '0');
        if (n > 0xFFFFFFFFull)
            return 0;
    }
    const char *digitsEnd = p;
    while (*p == ' ' || *p == '\t')
        p++;
    if (digitsEnd == text || *p != 0 || (n >= 998 && n <= 1012))
        return 0;
    *code = uint32_t(n);
    return 1;
}

uint32_t BellCodeFromProfile(uint32_t profile, const char *name)
{
    const char *key = name && name[0] ? name : "None";
    char value[64];
    uint32_t code = 0;
    if (ProfileReadString(profile, AppBells, key, "", value, sizeof value) != 0 && ParseBellCode(value, &code))
        return code;
    return BellDefaultCode(key);
}

// ---- The bridge thread --------------------------------------------------------------------------

static uint32_t RaiseThroughWindowSystem(uint32_t alarmCode) { return WindowAlarm(WindowDesktop, alarmCode); }

// The bell's name ("None" for none); names that do not fit are "" and so
// take the default of an unknown name.
static const char *AtomName(BellAtomCache *cache, uint32_t atom)
{
    if (atom == XCB_NONE)
        return "None";
    for (uint32_t i = 0; i < cache->Count; i++)
        if (cache->Atoms[i].Atom == atom)
            return cache->Atoms[i].Name;
    // An atom keeps its name for the server's life, so one question each.
    BellAtomName entry = {atom, ""};
    xcb_get_atom_name_reply_t *reply =
        xcb_get_atom_name_reply(cache->Connection, xcb_get_atom_name(cache->Connection, atom), nullptr);
    if (reply != nullptr) {
        int length = xcb_get_atom_name_name_length(reply);
        if (length > 0 && length < int(BellNameBytes)) {
            memcpy(entry.Name, xcb_get_atom_name_name(reply), size_t(length));
            entry.Name[length] = 0;
        }
        free(reply);
    }
    uint32_t slot = cache->Count < BellAtomCacheCount ? cache->Count++ : atom % BellAtomCacheCount;
    cache->Atoms[slot] = entry;
    return cache->Atoms[slot].Name;
}

// The profile the service reads; 0 when it cannot be opened (the defaults
// then apply).
static uint32_t OpenBellProfile(void)
{
    char base[260], path[260];
    const char *value = nullptr;
    if (EnvironmentLookup("MMBASE", &value) != HostOk)
        value = nullptr;
    MultimediaBaseFromValue(value, base);
    return BuildProfilePath(base, path) ? ProfileOpen(WindowQueryAnchor(WindowDesktop), path) : 0;
}

static void SetVerdict(int verdict, const char *reason)
{
    pthread_mutex_lock(&Bridge.Lock);
    Bridge.Verdict = verdict;
    snprintf(Bridge.Reason, sizeof Bridge.Reason, "%s", reason);
    pthread_cond_broadcast(&Bridge.Changed);
    pthread_mutex_unlock(&Bridge.Lock);
}

// Connects, takes the bell over and selects its notifications: 1, or 0 with
// the reason given as the verdict.
static int SetUpConnection(void)
{
    int screen = 0;
    Bridge.Connection = xcb_connect(Bridge.Display[0] ? Bridge.Display : nullptr, &screen);
    if (xcb_connection_has_error(Bridge.Connection)) {
        SetVerdict(-1, "cannot be reached");
        return 0;
    }
    const xcb_query_extension_reply_t *xkb = xcb_get_extension_data(Bridge.Connection, &xcb_xkb_id);
    xcb_xkb_use_extension_reply_t *use = nullptr;
    if (xkb != nullptr && xkb->present)
        use = xcb_xkb_use_extension_reply(Bridge.Connection, xcb_xkb_use_extension(Bridge.Connection, 1, 0), nullptr);
    if (use == nullptr || !use->supported) {
        free(use);
        SetVerdict(-1, "has no usable XKB extension");
        return 0;
    }
    free(use);
    Bridge.XkbEventBase = xkb->first_event;
    Bridge.XkbMajorOpcode = xkb->major_opcode;
    Bridge.Names.Connection = Bridge.Connection;
    Bridge.Names.Count = 0;

    xcb_xkb_get_controls_reply_t *controls = xcb_xkb_get_controls_reply(
        Bridge.Connection, xcb_xkb_get_controls(Bridge.Connection, XCB_XKB_ID_USE_CORE_KBD), nullptr);
    if (controls == nullptr) {
        SetVerdict(-1, "did not tell its keyboard controls");
        return 0;
    }
    uint32_t bellWasOn = controls->enabledControls & XCB_XKB_BOOL_CTRL_AUDIBLE_BELL_MASK;
    free(controls);
    if (bellWasOn) {
        // First the promise to turn it back on when this client goes, then
        // the switch: a death between the two leaves the bell as it was.
        xcb_xkb_per_client_flags_reply_t *flags = xcb_xkb_per_client_flags_reply(
            Bridge.Connection,
            xcb_xkb_per_client_flags(Bridge.Connection, XCB_XKB_ID_USE_CORE_KBD,
                                     XCB_XKB_PER_CLIENT_FLAG_AUTO_RESET_CONTROLS,
                                     XCB_XKB_PER_CLIENT_FLAG_AUTO_RESET_CONTROLS, XCB_XKB_BOOL_CTRL_AUDIBLE_BELL_MASK,
                                     XCB_XKB_BOOL_CTRL_AUDIBLE_BELL_MASK, XCB_XKB_BOOL_CTRL_AUDIBLE_BELL_MASK),
            nullptr);
        uint32_t promised = flags != nullptr && (flags->autoCtrls & XCB_XKB_BOOL_CTRL_AUDIBLE_BELL_MASK) &&
                            (flags->autoCtrlsValues & XCB_XKB_BOOL_CTRL_AUDIBLE_BELL_MASK);
        free(flags);
        if (!promised) {
            SetVerdict(-1, "would not promise to give its bell back");
            return 0;
        }
        uint8_t perKeyRepeat[32] = {};
        xcb_generic_error_t *error = xcb_request_check(
            Bridge.Connection,
            xcb_xkb_set_controls_checked(Bridge.Connection, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         XCB_XKB_BOOL_CTRL_AUDIBLE_BELL_MASK, 0, XCB_XKB_CONTROL_CONTROLS_ENABLED, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, perKeyRepeat));
        if (error != nullptr) {
            free(error);
            SetVerdict(-1, "refused to switch its own bell off");
            return 0;
        }
    }
    xcb_generic_error_t *error = xcb_request_check(
        Bridge.Connection,
        xcb_xkb_select_events_checked(Bridge.Connection, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_BELL_NOTIFY, 0,
                                      XCB_XKB_EVENT_TYPE_BELL_NOTIFY, 0, 0, nullptr));
    if (error != nullptr) {
        free(error);
        SetVerdict(-1, "refused its bell notifications");
        return 0;
    }
    return 1;
}

// Takes every queued event; adds the codes of its bells to `codes` (each
// code once, in the order first rung). Returns the count.
static uint32_t TakeQueuedBells(uint32_t *codes, uint32_t count)
{
    while (xcb_generic_event_t *event = xcb_poll_for_event(Bridge.Connection)) {
        if ((event->response_type & 0x7F) == Bridge.XkbEventBase &&
            reinterpret_cast<xcb_xkb_bell_notify_event_t *>(event)->xkbType == XCB_XKB_BELL_NOTIFY) {
            uint32_t atom = reinterpret_cast<xcb_xkb_bell_notify_event_t *>(event)->name;
            uint32_t code = BellCodeFromProfile(Bridge.Profile, AtomName(&Bridge.Names, atom));
            uint32_t seen = 0;
            for (uint32_t i = 0; i < count; i++)
                seen = seen || codes[i] == code;
            if (!seen && count < BellBatchMax)
                codes[count++] = code;
        }
        free(event);
    }
    return count;
}

// ---- Forced bells ---------------------------------------------------------------------------------

static uint16_t Field16(const uint8_t *p, uint8_t swapped)
{
    return swapped ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

static uint32_t Field32(const uint8_t *p, uint8_t swapped)
{
    return swapped ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                   : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

static void *ForcedBellThread(void *)
{
    ForcedBellWatch *w = &Bridge.Forced;
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    xcb_record_enable_context_cookie_t cookie = xcb_record_enable_context(w->Data, w->Context);
    while (xcb_record_enable_context_reply_t *reply = xcb_record_enable_context_reply(w->Data, cookie, nullptr)) {
        uint8_t category = reply->category;
        if (category == RecordStartOfData) {
            pthread_mutex_lock(&Bridge.Lock);
            w->Started = 1;
            pthread_cond_broadcast(&Bridge.Changed);
            pthread_mutex_unlock(&Bridge.Lock);
        }
        // The requests come as the client sent them, in its byte order.
        const uint8_t *data = xcb_record_enable_context_data(reply);
        int length = xcb_record_enable_context_data_length(reply);
        for (int at = 0; category == RecordFromClient && at + 4 <= length;) {
            uint32_t size = uint32_t(Field16(data + at + 2, reply->client_swapped)) * 4;
            if (size < 4 || at + int(size) > length)
                break;
            if (size >= XkbBellRequestBytes && data[at] == Bridge.XkbMajorOpcode && data[at + 1] == XCB_XKB_BELL &&
                data[at + 11] != 0) {
                const char *name = AtomName(&w->Names, Field32(data + at + 20, reply->client_swapped));
                Bridge.Raise(BellCodeFromProfile(w->Profile, name));
            }
            at += int(size);
        }
        free(reply);
        if (category == RecordEndOfData)
            break;
    }
    // A watch that never started lets its starter go on.
    pthread_mutex_lock(&Bridge.Lock);
    w->Started = -1;
    pthread_cond_broadcast(&Bridge.Changed);
    pthread_mutex_unlock(&Bridge.Lock);
    return nullptr;
}

static void StopForcedBellWatch(void)
{
    ForcedBellWatch *w = &Bridge.Forced;
    if (w->Running) {
        // The recording thread waits in a read; ending the socket ends it.
        shutdown(xcb_get_file_descriptor(w->Data), SHUT_RDWR);
        pthread_join(w->Thread, nullptr);
        w->Running = 0;
    }
    if (w->Data)
        xcb_disconnect(w->Data);
    if (w->Names.Connection)
        xcb_disconnect(w->Names.Connection);
    if (w->Profile)
        ProfileClose(w->Profile);
    memset(w, 0, sizeof *w);
}

// Starts recording forced bell requests of every client: 1, or 0 with the
// reason in Bridge.ForcedNote.
static int StartForcedBellWatch(void)
{
    ForcedBellWatch *w = &Bridge.Forced;
    memset(w, 0, sizeof *w);
    const char *display = Bridge.Display[0] ? Bridge.Display : nullptr;
    w->Names.Connection = xcb_connect(display, nullptr);
    w->Data = xcb_connect(display, nullptr);
    const xcb_query_extension_reply_t *record = nullptr;
    if (!xcb_connection_has_error(w->Names.Connection) && !xcb_connection_has_error(w->Data))
        record = xcb_get_extension_data(w->Names.Connection, &xcb_record_id);
    if (record == nullptr || !record->present) {
        snprintf(Bridge.ForcedNote, sizeof Bridge.ForcedNote, "the server has no RECORD extension");
        StopForcedBellWatch();
        return 0;
    }
    free(xcb_record_query_version_reply(w->Names.Connection, xcb_record_query_version(w->Names.Connection, 1, 13),
                                        nullptr));
    xcb_record_range_t range;
    memset(&range, 0, sizeof range);
    range.ext_requests.major.first = range.ext_requests.major.last = Bridge.XkbMajorOpcode;
    range.ext_requests.minor.first = range.ext_requests.minor.last = XCB_XKB_BELL;
    xcb_record_client_spec_t clients = XCB_RECORD_CS_ALL_CLIENTS;
    w->Context = xcb_generate_id(w->Names.Connection);
    xcb_generic_error_t *error = xcb_request_check(
        w->Names.Connection,
        xcb_record_create_context_checked(w->Names.Connection, w->Context, 0, 1, 1, &clients, &range));
    if (error != nullptr) {
        free(error);
        snprintf(Bridge.ForcedNote, sizeof Bridge.ForcedNote, "the server refused to record its bell requests");
        StopForcedBellWatch();
        return 0;
    }
    w->Profile = OpenBellProfile();
    if (pthread_create(&w->Thread, nullptr, ForcedBellThread, nullptr) != 0) {
        snprintf(Bridge.ForcedNote, sizeof Bridge.ForcedNote, "no thread to record them");
        StopForcedBellWatch();
        return 0;
    }
    w->Running = 1;
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += BellStartWaitMs / 1000;
    pthread_mutex_lock(&Bridge.Lock);
    while (w->Started == 0)
        if (pthread_cond_timedwait(&Bridge.Changed, &Bridge.Lock, &until) == ETIMEDOUT)
            break;
    int started = w->Started == 1;
    pthread_mutex_unlock(&Bridge.Lock);
    if (!started) {
        snprintf(Bridge.ForcedNote, sizeof Bridge.ForcedNote, "the server did not start recording");
        StopForcedBellWatch();
        return 0;
    }
    Bridge.ForcedNote[0] = 0;
    return 1;
}

static void *BridgeThread(void *)
{
    // A write to a server that has just died fails with EPIPE here instead
    // of ending the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    int ok = SetUpConnection();
    pthread_mutex_lock(&Bridge.Lock);
    int abandoned = Bridge.Abandoned;
    pthread_mutex_unlock(&Bridge.Lock);
    if (ok && !abandoned) {
        // The profile the service reads; its edits are seen at the next bell.
        Bridge.Profile = OpenBellProfile();
        StartForcedBellWatch();
        SetVerdict(1, "");

        int fd = xcb_get_file_descriptor(Bridge.Connection);
        uint32_t codes[BellBatchMax];
        for (;;) {
            uint32_t count = TakeQueuedBells(codes, 0);
            if (xcb_connection_has_error(Bridge.Connection)) {
                fprintf(stderr, "%stolv shell: X display %s went away; its bells are no longer bridged\n", ErrorLinePrefix(LineWarning),
                        Bridge.Display);
                break;
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {Bridge.StopFds[0], POLLIN, 0}};
            if (poll(fds, 2, count ? 0 : -1) < 0 && errno != EINTR)
                break;
            if (fds[1].revents)
                break;
            for (uint32_t i = 0; i < count; i++)
                Bridge.Raise(codes[i]);
        }
        StopForcedBellWatch();
        if (Bridge.Profile)
            ProfileClose(Bridge.Profile);
        Bridge.Profile = 0;
    }
    // Closing the connection gives the server its bell back.
    if (Bridge.Connection != nullptr)
        xcb_disconnect(Bridge.Connection);
    Bridge.Connection = nullptr;
    return nullptr;
}

// ---- Start and stop -----------------------------------------------------------------------------

static void Report(FILE *report, const char *line)
{
    if (report == nullptr)
        return;
    fprintf(report, "%sX bells: %s\n", report == stderr ? ErrorLinePrefix(LineWarning) : OutputLinePrefix(LineInfo), line);
    fflush(report);
}

int BellBridgeStartWith(const char *display, BellRaiseProc raise, FILE *report)
{
    char line[BellDisplayBytes + BellReasonBytes + 160];
    if (Bridge.ThreadStarted)
        return 0;
    if (display == nullptr)
        display = getenv("DISPLAY");
    if (display == nullptr || display[0] == 0) {
        Report(report, "no X display (DISPLAY is not set); bells of X clients are not bridged");
        return 0;
    }
    snprintf(Bridge.Display, sizeof Bridge.Display, "%s", display);
    Bridge.Raise = raise ? raise : RaiseThroughWindowSystem;
    Bridge.Verdict = 0;
    Bridge.Abandoned = 0;
    if (pipe2(Bridge.StopFds, O_CLOEXEC) != 0 ||
        pthread_create(&Bridge.Thread, nullptr, BridgeThread, nullptr) != 0) {
        snprintf(line, sizeof line, "display %s: the bridge cannot start (%s); its bells are not bridged",
                 Bridge.Display, strerror(errno));
        Report(report, line);
        return 0;
    }
    Bridge.ThreadStarted = 1;

    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += BellStartWaitMs / 1000;
    pthread_mutex_lock(&Bridge.Lock);
    while (Bridge.Verdict == 0)
        if (pthread_cond_timedwait(&Bridge.Changed, &Bridge.Lock, &until) == ETIMEDOUT)
            break;
    int verdict = Bridge.Verdict;
    if (verdict == 0) {
        Bridge.Abandoned = 1;
        snprintf(Bridge.Reason, sizeof Bridge.Reason, "does not answer");
    }
    if (verdict == 1 && Bridge.ForcedNote[0] == 0)
        snprintf(line, sizeof line,
                 "bells of display %s sound through the profile ([TOLV_Bells]), forced ones too; the server's own "
                 "bell is off while the service runs",
                 Bridge.Display);
    else if (verdict == 1)
        snprintf(line, sizeof line,
                 "bells of display %s sound through the profile ([TOLV_Bells]); the server's own bell is off while "
                 "the service runs (forced bells are not passed on: %s)",
                 Bridge.Display, Bridge.ForcedNote);
    else
        snprintf(line, sizeof line, "display %s %s; its bells are not bridged", Bridge.Display, Bridge.Reason);
    pthread_mutex_unlock(&Bridge.Lock);
    Report(report, line);
    if (verdict != 1)
        BellBridgeStop();
    return verdict == 1;
}

int BellBridgeStart(void)
{
    const char *setting = getenv("TOLV_X11_BELL");
    if (setting != nullptr && strcmp(setting, "0") == 0) {
        const char *display = getenv("DISPLAY");
        printf("%sX bells: TOLV_X11_BELL=0; bells of display %s are not bridged\n", OutputLinePrefix(LineInfo), display ? display : "(none)");
        fflush(stdout);
        return 0;
    }
    return BellBridgeStartWith(nullptr, nullptr, stdout);
}

void BellBridgeStop(void)
{
    if (!Bridge.ThreadStarted)
        return;
    if (write(Bridge.StopFds[1], "", 1) < 0) {
    }
    pthread_mutex_lock(&Bridge.Lock);
    int abandoned = Bridge.Abandoned;
    pthread_mutex_unlock(&Bridge.Lock);
    // A thread still waiting for a display that never answered is left to
    // end by itself when the process does.
    if (abandoned)
        pthread_detach(Bridge.Thread);
    else {
        pthread_join(Bridge.Thread, nullptr);
        close(Bridge.StopFds[0]);
        close(Bridge.StopFds[1]);
    }
    Bridge.StopFds[0] = Bridge.StopFds[1] = -1;
    Bridge.ThreadStarted = 0;
}
