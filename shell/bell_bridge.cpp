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
// extension, where the server has it, and hands their codes to the bridge
// thread, which raises them with the queued ordinary bells: a flood of
// either kind costs one alarm per code and batch.
//
// The stop is bounded whatever the server does (stopped, killed, gone):
// the sockets are shut down under the threads, so no X call waits on, and
// the stop waits for the threads a short while only. A display that cannot
// be reached at the start is tried again until it answers.
#include "shell/bell_bridge.h"
#include "shell/service_manager.h"
#include "shell/x_connect.h"
#include "platform/desktop/desktop_settings.h"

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

#include <atomic>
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
    BellRetryMs = 500,           // between tries of a display that cannot be reached
    BellStopWaitMs = 300,        // for the threads to end at stop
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
    int Verdict;                   // 0 pending, 1 running, -1 failed, 2 waiting for the display
    int Reported;                  // the starter has printed its line; later news is the thread's
    char Reason[BellReasonBytes];  // why it does not run
    uint32_t ForcedCodes[BellBatchMax];   // forced bells not yet raised, each code once
    uint32_t ForcedCount;
    // Set before the thread starts.
    pthread_t Thread;
    int ThreadStarted;
    int StopFds[2];                // a byte on [1] ends the thread
    int WakeFds[2];                // a byte on [1]: forced bells wait in ForcedCodes
    BellRaiseProc Raise;
    FILE *Report;
    char Display[BellDisplayBytes];
    std::atomic<int> Stopping;     // the stop began: raise nothing more, report no loss
    // The bridge thread's own; Connection is published under Lock, so that
    // the stop can shut its socket down.
    xcb_connection_t *Connection;
    uint8_t XkbEventBase;
    uint8_t XkbMajorOpcode;
    uint32_t Profile;
    BellAtomCache Names;
    ForcedBellWatch Forced;
    char ForcedNote[BellReasonBytes];   // "" or why forced bells are not passed on
} Bridge = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, "", {}, 0, {}, 0, {-1, -1}, {-1, -1},
            nullptr, nullptr, "", {0}, nullptr, 0, 0, 0, {}, {}, ""};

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

// The service names a bell's sound after its sound-naming id.
static uint32_t RaiseThroughWindowSystem(uint32_t alarmCode)
{
    DesktopBellRaise(1);
    uint32_t answer = WindowAlarm(WindowDesktop, alarmCode);
    DesktopBellRaise(-1);
    return answer;
}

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

static void SetVerdictAndTell(int verdict, const char *reason);

// Makes `connection` the one the stop may shut down (null: none), and
// hands back the one it replaces.
static xcb_connection_t *PublishConnection(xcb_connection_t **field, xcb_connection_t *connection)
{
    pthread_mutex_lock(&Bridge.Lock);
    xcb_connection_t *old = *field;
    *field = connection;
    pthread_mutex_unlock(&Bridge.Lock);
    return old;
}

// Closes a connection published in `field`: first out of the stop's reach,
// so its descriptor is never shut down after it was reused.
static void ClosePublished(xcb_connection_t **field)
{
    xcb_connection_t *old = PublishConnection(field, nullptr);
    if (old != nullptr)
        xcb_disconnect(old);
}

// Connects, takes the bell over and selects its notifications: 1, 2 when
// the display cannot be reached (yet), or 0 with the reason given as the
// verdict.
static int SetUpConnection(void)
{
    int screen = 0;
    xcb_connection_t *connection = ShellXConnect(Bridge.Display[0] ? Bridge.Display : nullptr, &screen);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return 2;
    }
    PublishConnection(&Bridge.Connection, connection);
    if (Bridge.Stopping.load())
        return 0;
    const xcb_query_extension_reply_t *xkb = xcb_get_extension_data(Bridge.Connection, &xcb_xkb_id);
    xcb_xkb_use_extension_reply_t *use = nullptr;
    if (xkb != nullptr && xkb->present)
        use = xcb_xkb_use_extension_reply(Bridge.Connection, xcb_xkb_use_extension(Bridge.Connection, 1, 0), nullptr);
    if (use == nullptr || !use->supported) {
        free(use);
        SetVerdictAndTell(-1, "has no usable XKB extension");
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
        SetVerdictAndTell(-1, "did not tell its keyboard controls");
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
            SetVerdictAndTell(-1, "would not promise to give its bell back");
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
            SetVerdictAndTell(-1, "refused to switch its own bell off");
            return 0;
        }
    }
    xcb_generic_error_t *error = xcb_request_check(
        Bridge.Connection,
        xcb_xkb_select_events_checked(Bridge.Connection, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_BELL_NOTIFY, 0,
                                      XCB_XKB_EVENT_TYPE_BELL_NOTIFY, 0, 0, nullptr));
    if (error != nullptr) {
        free(error);
        SetVerdictAndTell(-1, "refused its bell notifications");
        return 0;
    }
    return 1;
}

// Adds `code` to the batch `codes` of `count` unless it is there already
// (or the batch is full). Returns the new count.
static uint32_t AddBellCode(uint32_t *codes, uint32_t count, uint32_t code)
{
    for (uint32_t i = 0; i < count; i++)
        if (codes[i] == code)
            return count;
    if (count < BellBatchMax)
        codes[count++] = code;
    return count;
}

// Takes every queued event; adds the codes of its bells to `codes` (each
// code once, in the order first rung). Returns the count.
static uint32_t TakeQueuedBells(uint32_t *codes, uint32_t count)
{
    while (xcb_generic_event_t *event = xcb_poll_for_event(Bridge.Connection)) {
        if ((event->response_type & 0x7F) == Bridge.XkbEventBase &&
            reinterpret_cast<xcb_xkb_bell_notify_event_t *>(event)->xkbType == XCB_XKB_BELL_NOTIFY) {
            uint32_t atom = reinterpret_cast<xcb_xkb_bell_notify_event_t *>(event)->name;
            count = AddBellCode(codes, count, BellCodeFromProfile(Bridge.Profile, AtomName(&Bridge.Names, atom)));
        }
        free(event);
    }
    return count;
}

// Takes the forced bells the recording thread left, and the wake bytes it
// wrote for them. Returns the new count.
static uint32_t TakeForcedBells(uint32_t *codes, uint32_t count)
{
    char drain[64];
    while (read(Bridge.WakeFds[0], drain, sizeof drain) > 0) {
    }
    pthread_mutex_lock(&Bridge.Lock);
    for (uint32_t i = 0; i < Bridge.ForcedCount; i++)
        count = AddBellCode(codes, count, Bridge.ForcedCodes[i]);
    Bridge.ForcedCount = 0;
    pthread_mutex_unlock(&Bridge.Lock);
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
                // Raising here, one bell after another, would let a flood
                // of forced bells hold the service for minutes; the bridge
                // thread takes them together with the ordinary ones.
                const char *name = AtomName(&w->Names, Field32(data + at + 20, reply->client_swapped));
                uint32_t code = BellCodeFromProfile(w->Profile, name);
                pthread_mutex_lock(&Bridge.Lock);
                Bridge.ForcedCount = AddBellCode(Bridge.ForcedCodes, Bridge.ForcedCount, code);
                pthread_mutex_unlock(&Bridge.Lock);
                if (write(Bridge.WakeFds[1], "", 1) < 0) {
                    // Full: a wake is pending already.
                }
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

// Shuts down the socket of `connection` (null: none), so that every call
// waiting on it returns at once, whatever the server does. Called with
// Bridge.Lock held, which keeps the connection from being closed meanwhile.
static void ShutDownSocket(xcb_connection_t *connection)
{
    if (connection != nullptr)
        shutdown(xcb_get_file_descriptor(connection), SHUT_RDWR);
}

static void StopForcedBellWatch(void)
{
    ForcedBellWatch *w = &Bridge.Forced;
    if (w->Running) {
        // The recording thread waits in a read, or for an atom's name;
        // ending both sockets ends it.
        pthread_mutex_lock(&Bridge.Lock);
        ShutDownSocket(w->Data);
        ShutDownSocket(w->Names.Connection);
        pthread_mutex_unlock(&Bridge.Lock);
        pthread_join(w->Thread, nullptr);
        w->Running = 0;
    }
    ClosePublished(&w->Data);
    ClosePublished(&w->Names.Connection);
    if (w->Profile)
        ProfileClose(w->Profile);
    pthread_mutex_lock(&Bridge.Lock);
    memset(w, 0, sizeof *w);
    pthread_mutex_unlock(&Bridge.Lock);
}

// Starts recording forced bell requests of every client: 1, or 0 with the
// reason in Bridge.ForcedNote.
static int StartForcedBellWatch(void)
{
    ForcedBellWatch *w = &Bridge.Forced;
    pthread_mutex_lock(&Bridge.Lock);
    memset(w, 0, sizeof *w);
    pthread_mutex_unlock(&Bridge.Lock);
    const char *display = Bridge.Display[0] ? Bridge.Display : nullptr;
    PublishConnection(&w->Names.Connection, ShellXConnect(display, nullptr));
    PublishConnection(&w->Data, ShellXConnect(display, nullptr));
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

// The line that says how bells of the display are bridged, for `verdict`.
static void VerdictLine(int verdict, char *line, size_t lineSizeBytes)
{
    if (verdict == 1 && Bridge.ForcedNote[0] == 0)
        snprintf(line, lineSizeBytes,
                 "bells of display %s sound through the profile ([TOLV_Bells]), forced ones too; the server's own "
                 "bell is off while the service runs",
                 Bridge.Display);
    else if (verdict == 1)
        snprintf(line, lineSizeBytes,
                 "bells of display %s sound through the profile ([TOLV_Bells]); the server's own bell is off while "
                 "the service runs (forced bells are not passed on: %s)",
                 Bridge.Display, Bridge.ForcedNote);
    else if (verdict == 2)
        snprintf(line, lineSizeBytes, "display %s %s; its bells are bridged once it answers", Bridge.Display,
                 Bridge.Reason);
    else
        snprintf(line, lineSizeBytes, "display %s %s; its bells are not bridged", Bridge.Display, Bridge.Reason);
}

static void Report(FILE *report, const char *line)
{
    if (report == nullptr)
        return;
    fprintf(report, "%sX bells: %s\n", ReportLinePrefix(report), line);
    fflush(report);
}

// Sets the verdict; once the starter has reported, the thread tells the
// news itself (a display that answers late, or refuses the bridge then).
static void SetVerdictAndTell(int verdict, const char *reason)
{
    SetVerdict(verdict, reason);
    pthread_mutex_lock(&Bridge.Lock);
    int reported = Bridge.Reported;
    pthread_mutex_unlock(&Bridge.Lock);
    if (reported && !Bridge.Stopping.load()) {
        char line[BellDisplayBytes + BellReasonBytes + 160];
        VerdictLine(verdict, line, sizeof line);
        Report(Bridge.Report, line);
    }
}

// Waits up to `timeoutMs` for the stop. Truth value: the stop came.
static int AwaitStop(int timeoutMs)
{
    pollfd stop = {Bridge.StopFds[0], POLLIN, 0};
    return Bridge.Stopping.load() || poll(&stop, 1, timeoutMs) > 0 || Bridge.Stopping.load();
}

// Connects, trying again while the display cannot be reached. Truth value:
// connected and set up (0 after a refusal, whose verdict is set, or a stop).
static int ConnectWhenReachable(void)
{
    for (int tries = 0;; tries++) {
        int rc = SetUpConnection();
        if (rc != 2)
            return rc;
        if (tries == 0)
            SetVerdictAndTell(2, "cannot be reached");
        if (AwaitStop(BellRetryMs))
            return 0;
    }
}

// Raises the batch `codes` of `count`, unless the stop began.
static void RaiseBatch(const uint32_t *codes, uint32_t count)
{
    for (uint32_t i = 0; i < count && !Bridge.Stopping.load(); i++)
        Bridge.Raise(codes[i]);
}

static void *BridgeThread(void *)
{
    // A write to a server that has just died fails with EPIPE here instead
    // of ending the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    if (ConnectWhenReachable() && !Bridge.Stopping.load()) {
        // The profile the service reads; its edits are seen at the next bell.
        Bridge.Profile = OpenBellProfile();
        StartForcedBellWatch();
        SetVerdictAndTell(1, "");

        int fd = xcb_get_file_descriptor(Bridge.Connection);
        uint32_t codes[BellBatchMax];
        for (;;) {
            uint32_t count = TakeQueuedBells(codes, 0);
            count = TakeForcedBells(codes, count);
            if (xcb_connection_has_error(Bridge.Connection)) {
                if (!Bridge.Stopping.load())
                    fprintf(stderr, "%stolv shell: X display %s went away; its bells are no longer bridged\n",
                            ErrorLinePrefix(LineWarning),
                            Bridge.Display);
                break;
            }
            pollfd fds[3] = {{fd, POLLIN, 0}, {Bridge.StopFds[0], POLLIN, 0}, {Bridge.WakeFds[0], POLLIN, 0}};
            if (poll(fds, 3, count ? 0 : -1) < 0 && errno != EINTR)
                break;
            if (fds[1].revents || Bridge.Stopping.load())
                break;
            RaiseBatch(codes, count);
        }
        StopForcedBellWatch();
        if (Bridge.Profile)
            ProfileClose(Bridge.Profile);
        Bridge.Profile = 0;
    }
    // Closing the connection gives the server its bell back.
    ClosePublished(&Bridge.Connection);
    return nullptr;
}

// ---- Start and stop -----------------------------------------------------------------------------

static void CloseBridgePipes(void)
{
    for (int *fd : {&Bridge.StopFds[0], &Bridge.StopFds[1], &Bridge.WakeFds[0], &Bridge.WakeFds[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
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
    Bridge.Report = report;
    Bridge.Verdict = 0;
    Bridge.Reported = 0;
    Bridge.ForcedCount = 0;
    Bridge.Stopping.store(0);
    if (pipe2(Bridge.StopFds, O_CLOEXEC) != 0 || pipe2(Bridge.WakeFds, O_CLOEXEC | O_NONBLOCK) != 0 ||
        pthread_create(&Bridge.Thread, nullptr, BridgeThread, nullptr) != 0) {
        snprintf(line, sizeof line, "display %s: the bridge cannot start (%s); its bells are not bridged",
                 Bridge.Display, strerror(errno));
        CloseBridgePipes();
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
    // A display that takes the connection but does not answer (a stopped
    // server) may still answer later; the thread goes on waiting for it.
    if (verdict == 0) {
        verdict = 2;
        snprintf(Bridge.Reason, sizeof Bridge.Reason, "does not answer");
    }
    VerdictLine(verdict, line, sizeof line);
    Bridge.Reported = 1;
    pthread_mutex_unlock(&Bridge.Lock);
    Report(report, line);
    if (verdict == -1)
        BellBridgeStop();
    return verdict != -1;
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
    Bridge.Stopping.store(1);
    if (write(Bridge.StopFds[1], "", 1) < 0) {
    }
    // Whatever the server does, no X call of the threads waits on it now.
    pthread_mutex_lock(&Bridge.Lock);
    ShutDownSocket(Bridge.Connection);
    ShutDownSocket(Bridge.Forced.Data);
    ShutDownSocket(Bridge.Forced.Names.Connection);
    pthread_mutex_unlock(&Bridge.Lock);
    // What may still hold the thread is one alarm call, or a connect to a
    // display that took the connection and never answered; past the bound
    // it is left to end by itself, or with the process.
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += long(BellStopWaitMs) * 1000000;
    until.tv_sec += until.tv_nsec / 1000000000;
    until.tv_nsec %= 1000000000;
    if (pthread_timedjoin_np(Bridge.Thread, nullptr, &until) == 0)
        CloseBridgePipes();
    else
        pthread_detach(Bridge.Thread);
    Bridge.ThreadStarted = 0;
}
