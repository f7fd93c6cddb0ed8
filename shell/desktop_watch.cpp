// SPDX-License-Identifier: MIT
// The desktop-settings watch: XSETTINGS read through XCB, on a thread of the
// shell's own, published to the host library's record that the service
// reads at each alarm.
#include "shell/desktop_watch.h"
#include "shell/service_manager.h"
#include "shell/x_connect.h"

#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

enum : uint32_t { PropertyCapWords = 65536 };   // 256 KiB of settings at most

struct Watch {
    xcb_connection_t *Connection;
    xcb_window_t Root, Owner;
    xcb_atom_t Selection, Settings, Manager;
    char Display[64];
    FILE *Report;
    int StopPipe[2];
    pthread_t Thread;
    int Running;
    DesktopSoundSettings Last;
    int Published;
};

static Watch W = {nullptr, 0, 0, 0, 0, 0, "", nullptr, {-1, -1}, {}, 0, {}, 0};

static xcb_atom_t Intern(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    xcb_atom_t atom = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return atom;
}

static int Connect(Watch *w, const char *display)
{
    int screen = 0;
    const char *name = display ? display : getenv("DISPLAY");
    if (name == nullptr || name[0] == 0)
        return 0;
    w->Connection = ShellXConnect(name, &screen);
    if (xcb_connection_has_error(w->Connection)) {
        xcb_disconnect(w->Connection);
        w->Connection = nullptr;
        return 0;
    }
    snprintf(w->Display, sizeof w->Display, "%s", name);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(w->Connection));
    for (int i = 0; i < screen && it.rem; i++)
        xcb_screen_next(&it);
    w->Root = it.rem ? it.data->root : 0;
    char selection[32];
    snprintf(selection, sizeof selection, "_XSETTINGS_S%d", screen);
    w->Selection = Intern(w->Connection, selection);
    w->Settings = Intern(w->Connection, "_XSETTINGS_SETTINGS");
    w->Manager = Intern(w->Connection, "MANAGER");
    return w->Root != 0 && w->Selection != XCB_ATOM_NONE;
}

// Finds the manager and, in the same grab, asks for its window's property
// and destruction events, so that no change falls between the two.
static void FindOwner(Watch *w, int watchIt)
{
    xcb_connection_t *c = w->Connection;
    xcb_grab_server(c);
    xcb_get_selection_owner_reply_t *r =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, w->Selection), nullptr);
    w->Owner = r ? r->owner : xcb_window_t(XCB_WINDOW_NONE);
    free(r);
    if (w->Owner != XCB_WINDOW_NONE && watchIt) {
        uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_generic_error_t *e =
            xcb_request_check(c, xcb_change_window_attributes_checked(c, w->Owner, XCB_CW_EVENT_MASK, &mask));
        if (e != nullptr)
            w->Owner = XCB_WINDOW_NONE;   // gone between the two requests
        free(e);
    }
    xcb_ungrab_server(c);
    xcb_flush(c);
}

// Reads the owner's settings into `out`: 1 when they could be read.
static int ReadSettings(Watch *w, DesktopSoundSettings *out)
{
    memset(out, 0, sizeof *out);
    out->EventSounds = 1;
    if (w->Owner == XCB_WINDOW_NONE)
        return 0;
    xcb_connection_t *c = w->Connection;
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, w->Owner, w->Settings, XCB_GET_PROPERTY_TYPE_ANY, 0, PropertyCapWords), nullptr);
    if (r == nullptr)
        return 0;
    int ok = r->format == 8 &&
             XSettingsReadSound(static_cast<const uint8_t *>(xcb_get_property_value(r)),
                                uint32_t(xcb_get_property_value_length(r)), out) == HostOk;
    free(r);
    snprintf(out->Origin, sizeof out->Origin, "the XSETTINGS manager of display %s, window 0x%x", w->Display,
             unsigned(w->Owner));
    return ok;
}

static void Say(Watch *w, const char *text)
{
    if (w->Report) {
        fprintf(w->Report, "%sdesktop settings: %s\n", ReportLinePrefix(w->Report), text);
        fflush(w->Report);
    }
}

// Publishes `s` when it differs from what was published, and says so.
static void Publish(Watch *w, const DesktopSoundSettings *s)
{
    if (w->Published && s->HaveEventSounds == w->Last.HaveEventSounds && s->EventSounds == w->Last.EventSounds &&
        s->HaveThemeName == w->Last.HaveThemeName && strcmp(s->ThemeName, w->Last.ThemeName) == 0)
        return;
    w->Last = *s;
    w->Published = 1;
    DesktopSettingsPublish(s);
    char line[400];
    snprintf(line, sizeof line, "event sounds %s, sound theme %s%s%s (from %s)",
             !s->HaveEventSounds ? "not set (on)" : s->EventSounds ? "on" : "off",
             s->HaveThemeName ? "\"" : "not set", s->ThemeName, s->HaveThemeName ? "\"" : "", s->Origin);
    Say(w, line);
}

// Looks for the manager again and takes its values; with none, the last
// values hold.
static void Refresh(Watch *w)
{
    FindOwner(w, 1);
    DesktopSoundSettings s;
    if (ReadSettings(w, &s))
        Publish(w, &s);
}

static void *WatchThread(void *)
{
    Watch *w = &W;
    xcb_connection_t *c = w->Connection;
    struct pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {w->StopPipe[0], POLLIN, 0}};
    for (;;) {
        xcb_generic_event_t *e;
        while ((e = xcb_poll_for_event(c)) != nullptr) {
            uint8_t type = e->response_type & 0x7F;
            if (type == XCB_PROPERTY_NOTIFY) {
                auto *p = reinterpret_cast<xcb_property_notify_event_t *>(e);
                if (p->window == w->Owner && p->atom == w->Settings) {
                    DesktopSoundSettings s;
                    if (ReadSettings(w, &s))
                        Publish(w, &s);
                }
            } else if (type == XCB_CLIENT_MESSAGE) {
                auto *m = reinterpret_cast<xcb_client_message_event_t *>(e);
                if (m->type == w->Manager && m->format == 32 && m->data.data32[1] == w->Selection)
                    Refresh(w);
            } else if (type == XCB_DESTROY_NOTIFY) {
                auto *d = reinterpret_cast<xcb_destroy_notify_event_t *>(e);
                if (d->window == w->Owner) {
                    w->Owner = XCB_WINDOW_NONE;
                    Say(w, "the XSETTINGS manager went away; its last values hold");
                    Refresh(w);
                }
            }
            free(e);
        }
        if (xcb_connection_has_error(c)) {
            Say(w, "the X server went away; the last values hold");
            break;
        }
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            break;
    }
    return nullptr;
}

int DesktopWatchStartWith(const char *display, FILE *report)
{
    Watch *w = &W;
    if (w->Running)
        return 1;
    w->Report = report;
    w->Published = 0;
    if (!Connect(w, display)) {
        if (w->Connection)
            xcb_disconnect(w->Connection);
        w->Connection = nullptr;
        if (report)
            fprintf(report, "%sdesktop settings: no X display to read XSETTINGS from; TOLV's own settings apply\n",
                    ReportLinePrefix(report));
        return 0;
    }
    // New managers announce themselves to the root window.
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(w->Connection, w->Root, XCB_CW_EVENT_MASK, &mask);
    FindOwner(w, 1);
    DesktopSoundSettings s;
    if (ReadSettings(w, &s))
        Publish(w, &s);
    else if (report)
        fprintf(report, "%sdesktop settings: no XSETTINGS manager on display %s yet; TOLV's own settings apply\n",
                ReportLinePrefix(report),
                w->Display);
    if (pipe2(w->StopPipe, O_CLOEXEC) != 0 || pthread_create(&w->Thread, nullptr, WatchThread, nullptr) != 0) {
        xcb_disconnect(w->Connection);
        w->Connection = nullptr;
        return 0;
    }
    w->Running = 1;
    return 1;
}

int DesktopWatchStart(void) { return DesktopWatchStartWith(nullptr, stdout); }

void DesktopWatchStop(void)
{
    Watch *w = &W;
    if (!w->Running)
        return;
    char byte = 1;
    while (write(w->StopPipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    pthread_join(w->Thread, nullptr);
    close(w->StopPipe[0]);
    close(w->StopPipe[1]);
    w->StopPipe[0] = w->StopPipe[1] = -1;
    xcb_disconnect(w->Connection);
    w->Connection = nullptr;
    w->Running = 0;
}

int DesktopSettingsFetch(const char *display, DesktopSoundSettings *settings)
{
    Watch once = {nullptr, 0, 0, 0, 0, 0, "", nullptr, {-1, -1}, {}, 0, {}, 0};
    memset(settings, 0, sizeof *settings);
    settings->EventSounds = 1;
    if (!Connect(&once, display)) {
        if (once.Connection)
            xcb_disconnect(once.Connection);
        return -1;
    }
    FindOwner(&once, 0);
    int found = ReadSettings(&once, settings);
    xcb_disconnect(once.Connection);
    return found;
}

// One bounded read: the thread and the caller share the job; whoever is
// last with it frees it.
struct FetchJob {
    pthread_mutex_t Lock;
    pthread_cond_t Done;
    int Finished, Abandoned, Result, HaveDisplay;
    DesktopSoundSettings Settings;
    char Display[256];
};

static void *FetchThread(void *arg)
{
    FetchJob *job = static_cast<FetchJob *>(arg);
    DesktopSoundSettings settings;
    int result = DesktopSettingsFetch(job->HaveDisplay ? job->Display : nullptr, &settings);
    pthread_mutex_lock(&job->Lock);
    job->Result = result;
    job->Settings = settings;
    job->Finished = 1;
    int abandoned = job->Abandoned;
    pthread_cond_signal(&job->Done);
    pthread_mutex_unlock(&job->Lock);
    if (abandoned)
        free(job);
    return nullptr;
}

int DesktopSettingsFetchBounded(const char *display, DesktopSoundSettings *settings, int timeoutMs)
{
    memset(settings, 0, sizeof *settings);
    settings->EventSounds = 1;
    FetchJob *job = static_cast<FetchJob *>(calloc(1, sizeof(FetchJob)));
    if (job == nullptr)
        return DesktopSettingsFetch(display, settings);
    pthread_mutex_init(&job->Lock, nullptr);
    pthread_cond_init(&job->Done, nullptr);
    job->HaveDisplay = display != nullptr;
    if (display)
        snprintf(job->Display, sizeof job->Display, "%s", display);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, FetchThread, job) != 0) {
        free(job);
        return DesktopSettingsFetch(display, settings);
    }
    pthread_detach(thread);
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeoutMs / 1000;
    until.tv_nsec += long(timeoutMs % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&job->Lock);
    while (!job->Finished)
        if (pthread_cond_timedwait(&job->Done, &job->Lock, &until) == ETIMEDOUT)
            break;
    int finished = job->Finished, result = -2;
    if (finished) {
        *settings = job->Settings;
        result = job->Result;
    } else
        job->Abandoned = 1;
    pthread_mutex_unlock(&job->Lock);
    if (finished)
        free(job);
    return result;
}
