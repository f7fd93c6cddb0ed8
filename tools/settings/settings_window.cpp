// SPDX-License-Identifier: MIT
// The settings window, `tolv settings`: the service's status at the top, the
// switch and the volumes, and the list of alarms with play, change and
// remove. Built with GTK 4's C API in the project's plain style: each part
// of the window is built by one function, its handlers are static functions
// over the one record SettingsWindow, and every edit goes through the tools'
// checked store (tools/profile_edit.h), the same code as `tolv entry set`
// and `tolv setting set`. Nothing here reads or writes the profile's keys
// by itself except through settings_model.h for showing.
#include "tools/settings/settings_model.h"
#include "tools/settings/settings_preview.h"
#include "tools/profile_edit.h"
#include "tools/tool.h"

#include "config/format_text.h"
#include "platform/profile/profile.h"
#include "record/state.h"
#include "tools/sound_check.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

// Messages are cut to their buffers on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

enum : uint32_t {
    MessageBytes = 1600,
    DefaultWidth = 760,
    DefaultHeight = 640,
    VolumeSettleMs = 400,   // a dragged volume is written once it rests this long
};

// The change dialog of one code.
struct ChangeDialog {
    GtkWidget *Window;
    GtkWidget *CodeEntry;          // only when adding a code
    GtkWidget *DescriptionEntry;
    GtkWidget *VolumeSpin;
    GtkWidget *FileChoice, *SilentChoice;
    GtkWidget *FileEntry;
    GtkWidget *Message;
    uint32_t Code;
    uint32_t Adding;
    uint32_t Configured;
    uint32_t ThemeCount;
    GtkWidget *ThemeChoices[SettingsThemeSoundCount];
    ThemeSoundList Theme;
};

// The window's one record.
struct SettingsWindow {
    GtkApplication *Application;
    GtkWidget *Window;
    // Status
    GtkWidget *ServiceLabel, *OutputsLabel, *ThemeLabel, *ErrorLabel, *ClearErrorButton;
    GtkWidget *Message;            // what the latest action came to
    SettingsStatus Status;
    // Settings
    GtkWidget *SoundsSwitch, *VolumeScale, *VolumeValue, *ApplyAllCheck;
    guint VolumeTimer;
    uint32_t Filling;              // 1 while the window sets its own controls: handlers write nothing
    uint32_t PendingRequest;       // a request the busy service has not served yet, raised again each second
    // Alarms
    GtkWidget *AlarmList;
    AlarmRowList Rows;
    ChangeDialog Change;
    char StateFile[4096];          // where the window's size is remembered
};

static SettingsWindow Win;

// ---- Small helpers ---------------------------------------------------------------------

static void Name(GtkWidget *widget, const char *name)
{
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
}

static void Describe(GtkWidget *widget, const char *text)
{
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, text, -1);
    gtk_widget_set_tooltip_text(widget, text);
}

static GtkWidget *NewLabel(const char *text, const char *style)
{
    GtkWidget *label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_selectable(GTK_LABEL(label), FALSE);
    if (style)
        gtk_widget_add_css_class(label, style);
    return label;
}

// A label that names `target` for keyboard (its mnemonic) and for assistive technology.
static GtkWidget *MnemonicFor(const char *text, GtkWidget *target)
{
    GtkWidget *label = gtk_label_new_with_mnemonic(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), target);
    gtk_accessible_update_relation(GTK_ACCESSIBLE(target), GTK_ACCESSIBLE_RELATION_LABELLED_BY, label, nullptr, -1);
    return label;
}

static void SetLabelIfChanged(GtkWidget *label, const char *text)
{
    if (strcmp(gtk_label_get_text(GTK_LABEL(label)), text) != 0)
        gtk_label_set_text(GTK_LABEL(label), text);
}

// Shows what an action came to in the message line; `problem` 1 styles it as an error.
static void ShowMessage(GtkWidget *label, const char *text, int problem)
{
    gtk_label_set_text(GTK_LABEL(label), text);
    if (problem)
        gtk_widget_add_css_class(label, "error");
    else
        gtk_widget_remove_css_class(label, "error");
    gtk_widget_set_visible(label, text[0] != 0);
}

// What an edit's report says, for the message line: the refusal, or what
// was saved and whether the service took it up.
static int ReportText(const EditReport *report, const char *saved, char *out)
{
    if (report->Status == ExitOk && report->TakeUp == TakeUpBusy)
        Win.PendingRequest = report->Request;
    if (report->Status != ExitOk) {
        snprintf(out, MessageBytes, "Not saved: %s", report->Reason[0] ? report->Reason : report->Error);
        return 1;
    }
    const char *service = "";
    switch (report->TakeUp) {
    case TakeUpTaken: service = "The service took it up."; break;
    case TakeUpBusy: service = "The service is busy: the change waits until it is free."; break;
    case TakeUpNoService: service = "No service runs in this session: it reads the change when it starts."; break;
    case TakeUpNoSession: service = "The session cannot be used: a running service takes it up when it restarts."; break;
    case TakeUpDeclined: service = "The service declined the request: it applies when the service next starts."; break;
    case TakeUpNotAttached: service = "This window could not attach to the session's service: it applies when the service next starts."; break;
    default: service = "It counts from the code's next alarm."; break;
    }
    snprintf(out, MessageBytes, "%s %s", saved, service);
    return 0;
}

// ---- Status --------------------------------------------------------------------------------

static void FillStatus(void)
{
    SettingsStatus *s = &Win.Status;
    ReadSettingsStatus(s);
    char text[MessageBytes];
    if (s->Problem[0] && !s->ServiceRuns)
        snprintf(text, sizeof text, "Service: cannot be seen: %s", s->Problem);
    else if (s->ServiceRuns && s->ServiceProcessId)
        snprintf(text, sizeof text, "Service: running in this session (process %u)", s->ServiceProcessId);
    else if (s->ServiceRuns)
        snprintf(text, sizeof text, "Service: running in this session");
    else
        snprintf(text, sizeof text, "Service: not running in this session (start it with 'tolv shell')");
    SetLabelIfChanged(Win.ServiceLabel, text);
    if (!s->ServiceRuns)
        snprintf(text, sizeof text, "Outputs: none while the service is stopped");
    else if (s->Outputs[0])
        snprintf(text, sizeof text, "Outputs: %s", s->Outputs);
    else
        snprintf(text, sizeof text, "Outputs: not published by this service");
    SetLabelIfChanged(Win.OutputsLabel, text);
    snprintf(text, sizeof text, "Theme: %s (%s); alarm sounds %s (%s)", s->Theme, s->ThemeSource,
             s->SoundsOn ? "on" : "off", s->SoundsSource);
    SetLabelIfChanged(Win.ThemeLabel, text);
    if (s->ErrorRecorded)
        snprintf(text, sizeof text, "Device error: %s", s->ErrorText);
    else
        snprintf(text, sizeof text, "Device error: none recorded");
    SetLabelIfChanged(Win.ErrorLabel, text);
    gtk_widget_set_sensitive(Win.ClearErrorButton, s->ErrorRecorded);
}

static void OnClearError(GtkButton *, gpointer)
{
    EditReport report;
    EditErrorClear(&report);
    char text[MessageBytes];
    int problem = ReportText(&report, "The recorded device error is cleared.", text);
    ShowMessage(Win.Message, text, problem);
    FillStatus();
}

// ---- Settings -----------------------------------------------------------------------------

static void FillSettings(void)
{
    SettingsValues values;
    ReadSettingsValues(&values);
    Win.Filling = 1;
    if (gtk_switch_get_active(GTK_SWITCH(Win.SoundsSwitch)) != int(values.EnableSounds))
        gtk_switch_set_active(GTK_SWITCH(Win.SoundsSwitch), values.EnableSounds);
    if (!Win.VolumeTimer && int(gtk_range_get_value(GTK_RANGE(Win.VolumeScale)) + 0.5) != int(values.Volume))
        gtk_range_set_value(GTK_RANGE(Win.VolumeScale), values.Volume);
    if (gtk_switch_get_active(GTK_SWITCH(Win.ApplyAllCheck)) != int(values.ApplyVolumeToAll))
        gtk_switch_set_active(GTK_SWITCH(Win.ApplyAllCheck), values.ApplyVolumeToAll);
    Win.Filling = 0;
}

// A switch's state must not be set from inside its own state-set handler.
static gboolean FillSettingsLater(gpointer)
{
    FillSettings();
    return G_SOURCE_REMOVE;
}

static void WriteSetting(const char *name, const char *value, const char *saved)
{
    EditReport report;
    EditSettingSet(name, value, &report);
    char text[MessageBytes];
    int problem = ReportText(&report, saved, text);
    ShowMessage(Win.Message, text, problem);
    FillStatus();
    g_idle_add(FillSettingsLater, nullptr);
}

static gboolean OnSoundsSwitch(GtkSwitch *, gboolean active, gpointer)
{
    if (Win.Filling)
        return FALSE;
    WriteSetting("EnableSounds", active ? "TRUE" : "FALSE", active ? "Alarm sounds are on." : "Alarm sounds are off.");
    return FALSE;   // the switch shows the new state
}

static gboolean WriteVolume(gpointer)
{
    Win.VolumeTimer = 0;
    char value[16], saved[64];
    snprintf(value, sizeof value, "%d", int(gtk_range_get_value(GTK_RANGE(Win.VolumeScale)) + 0.5));
    snprintf(saved, sizeof saved, "The volume is %s.", value);
    WriteSetting("Volume", value, saved);
    return G_SOURCE_REMOVE;
}

static void OnVolumeChanged(GtkRange *range, gpointer)
{
    char text[16];
    snprintf(text, sizeof text, "%d", int(gtk_range_get_value(range) + 0.5));
    gtk_label_set_text(GTK_LABEL(Win.VolumeValue), text);
    if (Win.Filling)
        return;
    if (Win.VolumeTimer)
        g_source_remove(Win.VolumeTimer);
    Win.VolumeTimer = g_timeout_add(VolumeSettleMs, WriteVolume, nullptr);
}

static gboolean OnApplyAllSwitch(GtkSwitch *, gboolean active, gpointer)
{
    if (Win.Filling)
        return FALSE;
    WriteSetting("ApplyVolumeToAll", active ? "TRUE" : "FALSE",
                 active ? "Every sound plays at this volume." : "Each sound plays at its own volume.");
    return FALSE;
}

// ---- The alarm list ------------------------------------------------------------------------

static void FillAlarmList(void);
static void OpenChangeDialog(uint32_t code, uint32_t adding);

static void OnPlay(GtkButton *, gpointer data)
{
    uint32_t code = GPOINTER_TO_UINT(data);
    uint32_t takeUp = EditRaiseAlarm(code);
    char text[MessageBytes];
    switch (takeUp) {
    case TakeUpTaken: snprintf(text, sizeof text, "Code %u was raised: the service sounds it.", code); break;
    case TakeUpBusy: snprintf(text, sizeof text, "Code %u was raised, but the service is busy: a later alarm may replace it.", code); break;
    case TakeUpNoSession: snprintf(text, sizeof text, "The session cannot be used: no service can be reached."); break;
    default:
        snprintf(text, sizeof text, "No service runs in this session: %s", code <= 2 ? "the window system's own tone sounded." : "nothing sounds.");
        break;
    }
    ShowMessage(Win.Message, text, 0);
}

static void OnChange(GtkButton *, gpointer data) { OpenChangeDialog(GPOINTER_TO_UINT(data), 0); }

static void OnRemove(GtkButton *, gpointer data)
{
    uint32_t code = GPOINTER_TO_UINT(data);
    EditReport report;
    EditEntryRemove(code, &report);
    char text[MessageBytes], saved[128];
    snprintf(saved, sizeof saved, "The entry of code %u is removed.", code);
    int problem = ReportText(&report, saved, text);
    ShowMessage(Win.Message, text, problem);
    FillAlarmList();
}

static void OnAdd(GtkButton *, gpointer) { OpenChangeDialog(0, 1); }

static GtkWidget *RowButton(const char *mnemonicText, const char *format, uint32_t code, GCallback handler)
{
    char name[128];
    snprintf(name, sizeof name, format, code);
    GtkWidget *button = gtk_button_new_with_label(mnemonicText);
    Name(button, name);
    gtk_widget_set_tooltip_text(button, name);
    g_signal_connect(button, "clicked", handler, GUINT_TO_POINTER(code));
    return button;
}

static GtkWidget *BuildAlarmRow(const AlarmRow *row)
{
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_top(box, 4);
    gtk_widget_set_margin_bottom(box, 4);
    gtk_widget_set_margin_start(box, 6);
    gtk_widget_set_margin_end(box, 6);
    char text[SettingsTextBytes + 300];
    snprintf(text, sizeof text, "%u", row->Code);
    GtkWidget *code = NewLabel(text, "numeric");
    gtk_label_set_width_chars(GTK_LABEL(code), 5);
    gtk_box_append(GTK_BOX(box), code);

    GtkWidget *words = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_hexpand(words, TRUE);
    GtkWidget *description = NewLabel(row->Description, "heading");
    gtk_label_set_ellipsize(GTK_LABEL(description), PANGO_ELLIPSIZE_END);
    gtk_label_set_wrap(GTK_LABEL(description), FALSE);
    gtk_box_append(GTK_BOX(words), description);
    GtkWidget *sound = NewLabel(row->Readable, "dim-label");
    gtk_label_set_ellipsize(GTK_LABEL(sound), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_wrap(GTK_LABEL(sound), FALSE);
    if (row->FileName[0])
        gtk_widget_set_tooltip_text(sound, row->FileName);
    gtk_box_append(GTK_BOX(words), sound);
    gtk_box_append(GTK_BOX(box), words);

    snprintf(text, sizeof text, "volume %u", row->Volume);
    GtkWidget *volume = NewLabel(text, "dim-label");
    gtk_label_set_wrap(GTK_LABEL(volume), FALSE);
    gtk_box_append(GTK_BOX(box), volume);
    gtk_box_append(GTK_BOX(box), RowButton("Play", "Play code %u", row->Code, G_CALLBACK(OnPlay)));
    gtk_box_append(GTK_BOX(box), RowButton("Change…", "Change code %u", row->Code, G_CALLBACK(OnChange)));
    GtkWidget *remove = RowButton("Remove", "Remove code %u", row->Code, G_CALLBACK(OnRemove));
    gtk_widget_set_sensitive(remove, row->Configured);
    gtk_box_append(GTK_BOX(box), remove);

    GtkWidget *item = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(item), box);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(item), FALSE);
    snprintf(text, sizeof text, "Code %u: %s; %s; volume %u", row->Code, row->Description, row->Readable, row->Volume);
    Name(item, text);
    return item;
}

// Rebuilds the list when its rows differ from what is shown (`force` 1:
// always), so that a control a user is about to press stays in place.
static void RefillAlarmList(int force)
{
    static AlarmRowList fresh;
    ReadAlarmRows(&fresh);
    SettingsProfileChanged();   // what is shown now is the file as it is
    // Each row is cleared when it is made, so equal rows compare equal byte for byte.
    if (!force && fresh.Count == Win.Rows.Count && memcmp(fresh.Rows, Win.Rows.Rows, fresh.Count * sizeof fresh.Rows[0]) == 0)
        return;
    Win.Rows = fresh;
    GtkWidget *child;
    while ((child = gtk_widget_get_first_child(Win.AlarmList)) != nullptr)
        gtk_list_box_remove(GTK_LIST_BOX(Win.AlarmList), child);
    for (uint32_t i = 0; i < Win.Rows.Count; i++)
        gtk_list_box_append(GTK_LIST_BOX(Win.AlarmList), BuildAlarmRow(&Win.Rows.Rows[i]));
}

static void FillAlarmList(void) { RefillAlarmList(0); }

// ---- The change dialog ---------------------------------------------------------------------

static void CloseChangeDialog(void)
{
    if (Win.Change.Window)
        gtk_window_destroy(GTK_WINDOW(Win.Change.Window));
    Win.Change.Window = nullptr;
}

static void OnDialogCancel(GtkButton *, gpointer) { CloseChangeDialog(); }

static void OnPreviewTheme(GtkButton *, gpointer data)
{
    ChangeDialog *d = &Win.Change;
    uint32_t index = GPOINTER_TO_UINT(data);
    char name[SettingsIdBytes + 8], reason[PreviewReasonBytes];
    snprintf(name, sizeof name, "theme:%s", d->Theme.Sounds[index].Id);
    if (PreviewStart(name, uint32_t(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(d->VolumeSpin))), reason)) {
        char text[MessageBytes];
        snprintf(text, sizeof text, "Previewing %s.", d->Theme.Sounds[index].Id);
        ShowMessage(d->Message, text, 0);
    } else
        ShowMessage(d->Message, reason, 1);
}

static void OnPreviewFile(GtkButton *, gpointer)
{
    ChangeDialog *d = &Win.Change;
    char typed[TextBufferBytes * 4];
    snprintf(typed, sizeof typed, "%s", gtk_editable_get_text(GTK_EDITABLE(d->FileEntry)));
    char name[TextBufferBytes], reason[SoundReasonBytes];
    TextTrimSpaces(typed);
    if (!StoredSoundName(typed, name, sizeof name, reason)) {
        ShowMessage(d->Message, reason, 1);
        return;
    }
    char why[PreviewReasonBytes];
    if (PreviewStart(name, uint32_t(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(d->VolumeSpin))), why)) {
        char text[MessageBytes];
        snprintf(text, sizeof text, "Previewing %s.", typed);
        ShowMessage(d->Message, text, 0);
    } else {
        char text[MessageBytes];
        snprintf(text, sizeof text, "%s: %s", typed, why);
        ShowMessage(d->Message, text, 1);
    }
}

static void OnFileTyped(GtkEditable *, gpointer)
{
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Win.Change.FileChoice), TRUE);
}

static void OnFileChosen(GtkNativeDialog *chooser, int response, gpointer)
{
    if (response == GTK_RESPONSE_ACCEPT && Win.Change.Window) {
        GFile *file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser));
        if (file) {
            char *path = g_file_get_path(file);
            if (path)
                gtk_editable_set_text(GTK_EDITABLE(Win.Change.FileEntry), path);
            g_free(path);
            g_object_unref(file);
        }
    }
    g_object_unref(chooser);
}

static void OnBrowse(GtkButton *, gpointer)
{
    GtkFileChooserNative *chooser = gtk_file_chooser_native_new(
        "Choose a sound file or tune", GTK_WINDOW(Win.Change.Window), GTK_FILE_CHOOSER_ACTION_OPEN, "_Choose", "_Cancel");
    GtkFileFilter *sounds = gtk_file_filter_new();
    gtk_file_filter_set_name(sounds, "Sound files and tunes");
    static const char *const Patterns[] = {"*.wav", "*.WAV", "*.oga", "*.ogg", "*.flac", "*.$$A", "*.$$a"};
    for (const char *pattern : Patterns)
        gtk_file_filter_add_pattern(sounds, pattern);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), sounds);
    GtkFileFilter *all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All files");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all);
    g_signal_connect(chooser, "response", G_CALLBACK(OnFileChosen), nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Builds the value `tolv entry set` would be given, or, for silent, asks for
// the entry's removal (`*silent` 1). Returns 0 with a message shown when the
// dialog's fields cannot make one.
static int ComposeEntry(ChangeDialog *d, char *value, uint32_t valueSizeBytes, int *silent)
{
    *silent = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d->SilentChoice));
    char description[TextBufferBytes * 2];
    snprintf(description, sizeof description, "%s", gtk_editable_get_text(GTK_EDITABLE(d->DescriptionEntry)));
    if (strchr(description, '#')) {
        ShowMessage(d->Message, "A description cannot hold \"#\": it separates the fields of an entry.", 1);
        return 0;
    }
    char name[TextBufferBytes * 4] = "";
    for (uint32_t i = 0; i < d->ThemeCount; i++)
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d->ThemeChoices[i])))
            snprintf(name, sizeof name, "theme:%s", d->Theme.Sounds[i].Id);
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d->FileChoice))) {
        snprintf(name, sizeof name, "%s", gtk_editable_get_text(GTK_EDITABLE(d->FileEntry)));
        if (strchr(name, '#')) {
            ShowMessage(d->Message, "A file name cannot hold \"#\": it separates the fields of an entry.", 1);
            return 0;
        }
    }
    if (*silent)
        return 1;
    if (!name[0]) {
        ShowMessage(d->Message, "Choose a theme sound, a file or tune, or silent.", 1);
        return 0;
    }
    snprintf(value, valueSizeBytes, "%s#%s#%d", name, description,
             gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(d->VolumeSpin)));
    return 1;
}

static void OnDialogSave(GtkButton *, gpointer)
{
    ChangeDialog *d = &Win.Change;
    if (d->Adding) {
        char typed[64];
        snprintf(typed, sizeof typed, "%s", gtk_editable_get_text(GTK_EDITABLE(d->CodeEntry)));
        TextTrimSpaces(typed);
        uint32_t code = 0;
        if (!ParseAlarmCode(typed, &code)) {
            ShowMessage(d->Message, "The code is a number from 0 to 4294967295.", 1);
            return;
        }
        d->Code = code;
    }
    char value[EditValueBytes];
    int silent = 0;
    if (!ComposeEntry(d, value, sizeof value, &silent))
        return;
    EditReport report;
    char saved[200];
    if (silent) {
        if (!d->Configured && !d->Adding) {
            CloseChangeDialog();
            return;   // nothing is configured: it is silent already
        }
        EditEntryRemove(d->Code, &report);
        snprintf(saved, sizeof saved, "Code %u is silent now%s.", d->Code,
                 d->Code <= 2 ? " (the window system's own tone sounds for it)" : "");
    } else {
        EditEntrySet(d->Code, value, 0, &report);
        snprintf(saved, sizeof saved, "The sound of code %u is saved.", d->Code);
    }
    char text[MessageBytes];
    if (ReportText(&report, saved, text)) {
        ShowMessage(d->Message, report.Reason[0] ? report.Reason : report.Error, 1);
        return;
    }
    CloseChangeDialog();
    ShowMessage(Win.Message, text, 0);
    FillAlarmList();
}

static gboolean OnDialogKey(GtkEventControllerKey *, guint keyval, guint, GdkModifierType, gpointer)
{
    if (keyval == GDK_KEY_Escape) {
        CloseChangeDialog();
        return TRUE;
    }
    return FALSE;
}

static void OpenChangeDialog(uint32_t code, uint32_t adding)
{
    CloseChangeDialog();
    ChangeDialog *d = &Win.Change;
    d->Code = code;
    d->Adding = adding;
    d->Configured = 0;
    const AlarmRow *row = nullptr;
    for (uint32_t i = 0; i < Win.Rows.Count && !adding; i++)
        if (Win.Rows.Rows[i].Code == code)
            row = &Win.Rows.Rows[i];
    d->Configured = row && row->Configured;

    char title[128];
    if (adding)
        snprintf(title, sizeof title, "Add an alarm code");
    else
        snprintf(title, sizeof title, "Sound of code %u", code);
    d->Window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(d->Window), title);
    gtk_window_set_transient_for(GTK_WINDOW(d->Window), GTK_WINDOW(Win.Window));
    gtk_window_set_modal(GTK_WINDOW(d->Window), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(d->Window), 560, 620);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(d->Window), TRUE);
    GtkEventController *keys = gtk_event_controller_key_new();
    g_signal_connect(keys, "key-pressed", G_CALLBACK(OnDialogKey), nullptr);
    gtk_widget_add_controller(d->Window, keys);

    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_margin_top(box, 12);
    gtk_widget_set_margin_bottom(box, 12);
    gtk_widget_set_margin_start(box, 12);
    gtk_widget_set_margin_end(box, 12);
    GtkWidget *grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
    int line = 0;
    d->CodeEntry = nullptr;
    if (adding) {
        d->CodeEntry = gtk_entry_new();
        Name(d->CodeEntry, "Code");
        gtk_entry_set_input_purpose(GTK_ENTRY(d->CodeEntry), GTK_INPUT_PURPOSE_DIGITS);
        gtk_grid_attach(GTK_GRID(grid), MnemonicFor("_Code", d->CodeEntry), 0, line, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), d->CodeEntry, 1, line++, 1, 1);
    }
    d->DescriptionEntry = gtk_entry_new();
    Name(d->DescriptionEntry, "Description");
    gtk_widget_set_hexpand(d->DescriptionEntry, TRUE);
    gtk_editable_set_text(GTK_EDITABLE(d->DescriptionEntry),
                          row ? row->Description : "");
    gtk_grid_attach(GTK_GRID(grid), MnemonicFor("_Description", d->DescriptionEntry), 0, line, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), d->DescriptionEntry, 1, line++, 1, 1);
    d->VolumeSpin = gtk_spin_button_new_with_range(0, 100, 1);
    Name(d->VolumeSpin, "Volume of this sound");
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(d->VolumeSpin), row ? row->Volume : 70);
    gtk_grid_attach(GTK_GRID(grid), MnemonicFor("_Volume", d->VolumeSpin), 0, line, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), d->VolumeSpin, 1, line++, 1, 1);
    gtk_box_append(GTK_BOX(box), grid);

    // One group of choices: each theme sound, a file or tune, silent.
    ListThemeSounds(&d->Theme);
    char heading[400];
    snprintf(heading, sizeof heading, "Sounds of the theme \"%s\"", d->Theme.Theme);
    gtk_box_append(GTK_BOX(box), NewLabel(heading, "heading"));
    GtkWidget *themeBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    GtkWidget *scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), themeBox);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 160);
    GtkWidget *group = nullptr;
    d->ThemeCount = d->Theme.Count;
    const char *currentId = row && row->Kind == AlarmSoundTheme ? row->FileName + strlen("theme:") : "";
    for (uint32_t i = 0; i < d->Theme.Count; i++) {
        GtkWidget *themeLine = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        GtkWidget *choice = gtk_toggle_button_new_with_label(d->Theme.Sounds[i].Id);
        char name[SettingsIdBytes + 40];
        snprintf(name, sizeof name, "Theme sound %s", d->Theme.Sounds[i].Id);
        Name(choice, name);
        gtk_widget_set_hexpand(choice, TRUE);
        if (group)
            gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(choice), GTK_TOGGLE_BUTTON(group));
        else
            group = choice;
        if (TextEqualNoCase(currentId, d->Theme.Sounds[i].Id))
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(choice), TRUE);
        d->ThemeChoices[i] = choice;
        GtkWidget *preview = gtk_button_new_with_label("Preview");
        snprintf(name, sizeof name, "Preview %s", d->Theme.Sounds[i].Id);
        Name(preview, name);
        g_signal_connect(preview, "clicked", G_CALLBACK(OnPreviewTheme), GUINT_TO_POINTER(i));
        gtk_box_append(GTK_BOX(themeLine), choice);
        gtk_box_append(GTK_BOX(themeLine), preview);
        gtk_box_append(GTK_BOX(themeBox), themeLine);
    }
    if (d->Theme.Count == 0)
        gtk_box_append(GTK_BOX(themeBox), NewLabel("No sound theme with sounds is installed.", "dim-label"));
    gtk_box_append(GTK_BOX(box), scroller);

    GtkWidget *fileLine = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    d->FileChoice = gtk_toggle_button_new_with_mnemonic("_File or tune:");
    Name(d->FileChoice, "File or tune");
    if (group)
        gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(d->FileChoice), GTK_TOGGLE_BUTTON(group));
    else
        group = d->FileChoice;
    d->FileEntry = gtk_entry_new();
    Name(d->FileEntry, "Sound file or tune");
    Describe(d->FileEntry, "A wave file, or a tune file (.$$A) with +SECTION after its name");
    gtk_widget_set_hexpand(d->FileEntry, TRUE);
    if (row && (row->Kind == AlarmSoundTune || row->Kind == AlarmSoundWave)) {
        gtk_editable_set_text(GTK_EDITABLE(d->FileEntry), row->FileName);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(d->FileChoice), TRUE);
    }
    g_signal_connect(d->FileEntry, "changed", G_CALLBACK(OnFileTyped), nullptr);
    GtkWidget *browse = gtk_button_new_with_mnemonic("_Browse…");
    Name(browse, "Browse for a sound file");
    g_signal_connect(browse, "clicked", G_CALLBACK(OnBrowse), nullptr);
    GtkWidget *previewFile = gtk_button_new_with_mnemonic("Pre_view");
    Name(previewFile, "Preview the file");
    g_signal_connect(previewFile, "clicked", G_CALLBACK(OnPreviewFile), nullptr);
    gtk_box_append(GTK_BOX(fileLine), d->FileChoice);
    gtk_box_append(GTK_BOX(fileLine), d->FileEntry);
    gtk_box_append(GTK_BOX(fileLine), browse);
    gtk_box_append(GTK_BOX(fileLine), previewFile);
    gtk_box_append(GTK_BOX(box), fileLine);

    d->SilentChoice = gtk_toggle_button_new_with_mnemonic(
        code <= 2 && !adding ? "_Silent (the window system's own tone sounds instead)" : "_Silent");
    Name(d->SilentChoice, "Silent");
    gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(d->SilentChoice), GTK_TOGGLE_BUTTON(group));
    if (row && !row->FileName[0])
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(d->SilentChoice), TRUE);
    gtk_box_append(GTK_BOX(box), d->SilentChoice);

    d->Message = NewLabel("", nullptr);
    gtk_widget_set_visible(d->Message, FALSE);
    gtk_box_append(GTK_BOX(box), d->Message);

    GtkWidget *buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    GtkWidget *cancel = gtk_button_new_with_mnemonic("_Cancel");
    Name(cancel, "Cancel");
    g_signal_connect(cancel, "clicked", G_CALLBACK(OnDialogCancel), nullptr);
    GtkWidget *save = gtk_button_new_with_mnemonic("_Save");
    Name(save, "Save");
    gtk_widget_add_css_class(save, "suggested-action");
    g_signal_connect(save, "clicked", G_CALLBACK(OnDialogSave), nullptr);
    gtk_box_append(GTK_BOX(buttons), cancel);
    gtk_box_append(GTK_BOX(buttons), save);
    gtk_box_append(GTK_BOX(box), buttons);
    gtk_window_set_child(GTK_WINDOW(d->Window), box);
    // Return in any field saves, as Escape cancels.
    gtk_window_set_default_widget(GTK_WINDOW(d->Window), save);
    if (d->CodeEntry)
        gtk_entry_set_activates_default(GTK_ENTRY(d->CodeEntry), TRUE);
    gtk_entry_set_activates_default(GTK_ENTRY(d->DescriptionEntry), TRUE);
    gtk_entry_set_activates_default(GTK_ENTRY(d->FileEntry), TRUE);
    gtk_window_present(GTK_WINDOW(d->Window));
    gtk_widget_grab_focus(adding ? d->CodeEntry : d->DescriptionEntry);
}

// ---- Refresh, size, style ------------------------------------------------------------------

// A request the busy service did not serve is raised again until it is
// served (the service serves only the latest of the codes raised while it
// was busy, so another alarm may have taken its place).
static void RetryPendingRequest(void)
{
    if (!Win.PendingRequest)
        return;
    uint32_t takeUp = EditRaiseAlarm(Win.PendingRequest);
    char text[MessageBytes];
    if (takeUp == TakeUpTaken)
        snprintf(text, sizeof text, "The service took up the change that waited (request %u).", Win.PendingRequest);
    else if (takeUp == TakeUpBusy)
        return;
    else
        snprintf(text, sizeof text, "The service stopped before it took up the change; it reads it when it starts.");
    Win.PendingRequest = 0;
    ShowMessage(Win.Message, text, 0);
}

static gboolean OnTick(gpointer)
{
    RetryPendingRequest();
    FillStatus();
    // Edits made elsewhere (the command, another window) show up too.
    if (SettingsProfileChanged() && !Win.Change.Window) {
        FillAlarmList();
        FillSettings();
    }
    return G_SOURCE_CONTINUE;
}

static void FindStateFile(void)
{
    const char *config = getenv("XDG_CONFIG_HOME");
    const char *home = getenv("HOME");
    if (config && config[0] == '/')
        snprintf(Win.StateFile, sizeof Win.StateFile, "%s/tolv/settings-window.ini", config);
    else if (home && home[0] == '/')
        snprintf(Win.StateFile, sizeof Win.StateFile, "%s/.config/tolv/settings-window.ini", home);
    else
        Win.StateFile[0] = 0;
}

static void RestoreSize(void)
{
    int width = DefaultWidth, height = DefaultHeight;
    uint32_t profile = Win.StateFile[0] ? ProfileOpen(0, Win.StateFile) : 0;
    if (profile) {
        char text[32];
        ProfileReadString(profile, "Window", "Width", "", text, sizeof text);
        if (TextToInteger(text) >= 200 && TextToInteger(text) <= 10000)
            width = TextToInteger(text);
        ProfileReadString(profile, "Window", "Height", "", text, sizeof text);
        if (TextToInteger(text) >= 200 && TextToInteger(text) <= 10000)
            height = TextToInteger(text);
        ProfileClose(profile);
    }
    gtk_window_set_default_size(GTK_WINDOW(Win.Window), width, height);
}

// Remembers the window's size in the user's configuration, through the
// profile store (so a crash never leaves half a file).
static gboolean OnCloseRequest(GtkWindow *window, gpointer)
{
    if (!Win.StateFile[0])
        return FALSE;
    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    char directory[4096];
    snprintf(directory, sizeof directory, "%s", Win.StateFile);
    char *slash = strrchr(directory, '/');
    if (slash) {
        *slash = 0;
        g_mkdir_with_parents(directory, 0700);
    }
    uint32_t profile = ProfileOpen(0, Win.StateFile);
    if (profile) {
        char text[16];
        snprintf(text, sizeof text, "%d", width);
        ProfileWriteString(profile, "Window", "Width", text);
        snprintf(text, sizeof text, "%d", height);
        ProfileWriteString(profile, "Window", "Height", text);
        ProfileClose(profile);
    }
    return FALSE;
}

// The desktop's light or dark preference from the settings portal, where
// one answers (GTK itself follows the theme that XSETTINGS or the
// compositor names).
static void ApplyColourScheme(GVariant *value)
{
    uint32_t scheme = 0;   // 0 no preference, 1 dark, 2 light
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant *inner = g_variant_get_variant(value);
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32))
            scheme = g_variant_get_uint32(inner);
        g_variant_unref(inner);
    } else if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
        scheme = g_variant_get_uint32(value);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1, nullptr);
}

static void OnPortalSettingChanged(GDBusConnection *, const char *, const char *, const char *, const char *,
                                   GVariant *parameters, gpointer)
{
    const char *group = nullptr, *key = nullptr;
    GVariant *value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &group, &key, &value);
    if (strcmp(group, "org.freedesktop.appearance") == 0 && strcmp(key, "color-scheme") == 0)
        ApplyColourScheme(value);
    if (value)
        g_variant_unref(value);
}

static void FollowColourScheme(void)
{
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return;
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
    if (reply) {
        GVariant *value = nullptr;
        g_variant_get(reply, "(v)", &value);
        ApplyColourScheme(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
                                       "SettingChanged", "/org/freedesktop/portal/desktop", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, OnPortalSettingChanged, nullptr, nullptr);
}

// ---- The window -----------------------------------------------------------------------------

static GtkWidget *BuildStatus(void)
{
    GtkWidget *frame = gtk_frame_new("Status");
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_margin_top(box, 6);
    gtk_widget_set_margin_bottom(box, 6);
    gtk_widget_set_margin_start(box, 8);
    gtk_widget_set_margin_end(box, 8);
    Win.ServiceLabel = NewLabel("Service:", "heading");
    Win.OutputsLabel = NewLabel("Outputs:", nullptr);
    Win.ThemeLabel = NewLabel("Theme:", nullptr);
    GtkWidget *errorLine = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    Win.ErrorLabel = NewLabel("Device error:", nullptr);
    gtk_widget_set_hexpand(Win.ErrorLabel, TRUE);
    Win.ClearErrorButton = gtk_button_new_with_mnemonic("C_lear error");
    Name(Win.ClearErrorButton, "Clear the recorded device error");
    g_signal_connect(Win.ClearErrorButton, "clicked", G_CALLBACK(OnClearError), nullptr);
    gtk_box_append(GTK_BOX(errorLine), Win.ErrorLabel);
    gtk_box_append(GTK_BOX(errorLine), Win.ClearErrorButton);
    gtk_box_append(GTK_BOX(box), Win.ServiceLabel);
    gtk_box_append(GTK_BOX(box), Win.OutputsLabel);
    gtk_box_append(GTK_BOX(box), Win.ThemeLabel);
    gtk_box_append(GTK_BOX(box), errorLine);
    gtk_frame_set_child(GTK_FRAME(frame), box);
    return frame;
}

static GtkWidget *BuildSettings(void)
{
    GtkWidget *grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 10);
    Win.SoundsSwitch = gtk_switch_new();
    Name(Win.SoundsSwitch, "Play alarm sounds");
    gtk_widget_set_halign(Win.SoundsSwitch, GTK_ALIGN_START);
    g_signal_connect(Win.SoundsSwitch, "state-set", G_CALLBACK(OnSoundsSwitch), nullptr);
    gtk_grid_attach(GTK_GRID(grid), MnemonicFor("_Play alarm sounds", Win.SoundsSwitch), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), Win.SoundsSwitch, 1, 0, 2, 1);

    Win.VolumeScale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
    Name(Win.VolumeScale, "Volume");
    gtk_scale_set_draw_value(GTK_SCALE(Win.VolumeScale), FALSE);
    gtk_range_set_increments(GTK_RANGE(Win.VolumeScale), 1, 10);
    gtk_widget_set_hexpand(Win.VolumeScale, TRUE);
    Win.VolumeValue = NewLabel("70", "numeric");
    gtk_label_set_width_chars(GTK_LABEL(Win.VolumeValue), 4);
    g_signal_connect(Win.VolumeScale, "value-changed", G_CALLBACK(OnVolumeChanged), nullptr);
    gtk_grid_attach(GTK_GRID(grid), MnemonicFor("_Volume", Win.VolumeScale), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), Win.VolumeScale, 1, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), Win.VolumeValue, 2, 1, 1, 1);

    Win.ApplyAllCheck = gtk_switch_new();
    Name(Win.ApplyAllCheck, "Use this volume for every sound");
    gtk_widget_set_halign(Win.ApplyAllCheck, GTK_ALIGN_START);
    g_signal_connect(Win.ApplyAllCheck, "state-set", G_CALLBACK(OnApplyAllSwitch), nullptr);
    gtk_grid_attach(GTK_GRID(grid), MnemonicFor("_Use this volume for every sound", Win.ApplyAllCheck), 0, 2, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), Win.ApplyAllCheck, 1, 2, 2, 1);
    return grid;
}

static GtkWidget *BuildAlarms(void)
{
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    GtkWidget *header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget *title = NewLabel("Alarms", "heading");
    gtk_widget_set_hexpand(title, TRUE);
    GtkWidget *add = gtk_button_new_with_mnemonic("_Add a code…");
    Name(add, "Add an alarm code");
    g_signal_connect(add, "clicked", G_CALLBACK(OnAdd), nullptr);
    gtk_box_append(GTK_BOX(header), title);
    gtk_box_append(GTK_BOX(header), add);
    gtk_box_append(GTK_BOX(box), header);
    Win.AlarmList = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(Win.AlarmList), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(Win.AlarmList, "boxed-list");
    Name(Win.AlarmList, "Alarms");
    GtkWidget *scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), Win.AlarmList);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_box_append(GTK_BOX(box), scroller);
    return box;
}

static void OnActivate(GtkApplication *application, gpointer)
{
    if (Win.Window) {
        gtk_window_present(GTK_WINDOW(Win.Window));
        return;
    }
    Win.Window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(Win.Window), "TOLV alarm sounds");
    gtk_window_set_icon_name(GTK_WINDOW(Win.Window), "audio-volume-high");
    FindStateFile();
    RestoreSize();
    g_signal_connect(Win.Window, "close-request", G_CALLBACK(OnCloseRequest), nullptr);

    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_margin_top(box, 12);
    gtk_widget_set_margin_bottom(box, 12);
    gtk_widget_set_margin_start(box, 12);
    gtk_widget_set_margin_end(box, 12);
    gtk_box_append(GTK_BOX(box), BuildStatus());
    Win.Message = NewLabel("", nullptr);
    gtk_widget_set_visible(Win.Message, FALSE);
    gtk_box_append(GTK_BOX(box), Win.Message);
    gtk_box_append(GTK_BOX(box), BuildSettings());
    gtk_box_append(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
    gtk_box_append(GTK_BOX(box), BuildAlarms());
    gtk_window_set_child(GTK_WINDOW(Win.Window), box);

    FollowColourScheme();
    FillStatus();
    FillSettings();
    RefillAlarmList(1);
    g_timeout_add(1000, OnTick, nullptr);
    gtk_window_present(GTK_WINDOW(Win.Window));
}

// SIGTERM and SIGINT close the window as its close button does, so its size is kept.
static gboolean OnStopSignal(gpointer)
{
    if (Win.Window) {
        OnCloseRequest(GTK_WINDOW(Win.Window), nullptr);
        gtk_window_destroy(GTK_WINDOW(Win.Window));
        Win.Window = nullptr;
    }
    g_application_quit(G_APPLICATION(Win.Application));
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv)
{
    // Double-byte stepping in profile values follows the user's code set, as in the command.
    setlocale(LC_ALL, "");
    TextInitCodePage();
    GtkApplication *application = gtk_application_new("org.tolv.Settings", G_APPLICATION_DEFAULT_FLAGS);
    Win.Application = application;
    g_signal_connect(application, "activate", G_CALLBACK(OnActivate), nullptr);
    g_unix_signal_add(SIGTERM, OnStopSignal, nullptr);
    g_unix_signal_add(SIGINT, OnStopSignal, nullptr);
    int status = g_application_run(G_APPLICATION(application), argc, argv);
    g_object_unref(application);
    return status;
}
