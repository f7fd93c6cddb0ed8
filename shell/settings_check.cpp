// SPDX-License-Identifier: MIT
// The shell's settings, checked when they are read: TOLV_PREFIX, TOLV_SPEAKER
// and TOLV_AUDIO are refused at start when they are malformed or name a file
// that cannot be opened for writing, with the forms they accept; and the
// writes of the log: and wav: outputs that are lost later (a full disk) are
// counted and said. The parsing of each setting stays with its owner (the
// speaker, the media control library); this file only asks them.
#include "shell/settings_check.h"
#include "shell/service_manager.h"
#include "platform/kernel/module.h"
#include "platform/mdm/mdm.h"
#include "platform/profile/files.h"
#include "platform/speaker/speaker.h"
#include "tools/tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char SpeakerForms[] = "pcspkr, pulse, pulse:SINK, alsa, alsa:PCM, log:FILE, null";

static int CheckPrefix(void)
{
    const char *prefix = getenv("TOLV_PREFIX");
    if (prefix == nullptr || prefix[0] == 0 || prefix[0] == '/')
        return ExitOk;
    fprintf(stderr,
            "%stolv shell: TOLV_PREFIX=%s is a relative path, which every program would resolve against its own "
            "directory; accepted: an absolute path (/home/you/tolv), or unset for "
            "${XDG_DATA_HOME:-~/.local/share}/tolv\n", ErrorLinePrefix(LineError),
            prefix);
    return ExitUsage;
}

static int CheckSpeaker(void)
{
    const char *speaker = getenv("TOLV_SPEAKER");
    if (!SpeakerSettingIsValid(speaker)) {
        fprintf(stderr,
                "%stolv shell: TOLV_SPEAKER=%s is not a speaker; accepted: %s (unset: pcspkr where it exists, "
                "else pulse when a sound server answers, else alsa)\n", ErrorLinePrefix(LineError),
                speaker, SpeakerForms);
        return ExitUsage;
    }
    if (speaker == nullptr || strncmp(speaker, "log:", 4) != 0)
        return ExitOk;
    int32_t fd = -1;
    char refused[512] = "";
    uint32_t rc = FileOpenForWrite(speaker + 4, FileWriteShared, O_WRONLY | O_APPEND | O_CREAT, 0600, &fd, refused,
                                   sizeof refused);
    if (rc == HostOk) {
        close(fd);
        return ExitOk;
    }
    fprintf(stderr, "%stolv shell: TOLV_SPEAKER=%s cannot be opened for writing: %s%s%s\n", ErrorLinePrefix(LineError), speaker, HostResultText(rc),
            refused[0] ? ": " : "", refused);
    return ExitUsage;
}

static int CheckAudio(void)
{
    char failName[260] = "";
    uint32_t module = 0;
    void *proc = nullptr;
    // Without the library the service cannot play waves at all; its own
    // start says so, so there is nothing to check here.
    if (ModuleLoad(failName, sizeof failName, "MDM", &module) != HostOk)
        return ExitOk;
    int status = ExitOk;
    if (ModuleQueryProc(module, "MdmCheckOutputSetting", &proc) == HostOk) {
        char problem[700] = "";
        if (reinterpret_cast<MdmCheckOutputSettingProc>(proc)(problem, sizeof problem) != MdmOk) {
            fprintf(stderr, "%stolv shell: %s\n", ErrorLinePrefix(LineError), problem);
            status = ExitUsage;
        }
    }
    ModuleFree(module);
    return status;
}

int ShellSettingsCheck(void)
{
    int status = CheckPrefix();
    if (status == ExitOk)
        status = CheckSpeaker();
    if (status == ExitOk)
        status = CheckAudio();
    return status;
}

// What was said so far, so each loss is said once.
static uint32_t SaidLostTones, SaidLostPeriods;

void ShellSayLostWrites(void)
{
    uint32_t cause = 0;
    uint32_t tones = SpeakerLostTones(&cause);
    if (tones > SaidLostTones) {
        const char *speaker = getenv("TOLV_SPEAKER");
        fprintf(stderr, "%stolv shell: %u tone%s could not be written to %s (first: %s)\n", ErrorLinePrefix(LineWarning), tones,
                tones == 1 ? "" : "s", speaker ? speaker : "the speaker log", HostResultText(cause));
        SaidLostTones = tones;
    }
    uint32_t module = 0;
    void *proc = nullptr;
    if (ModuleQueryHandle("MDM", &module) == HostOk && ModuleQueryProc(module, "MdmLostOutputWrites", &proc) == HostOk) {
        uint32_t periods = reinterpret_cast<MdmLostOutputWritesProc>(proc)();
        if (periods > SaidLostPeriods) {
            const char *audio = getenv("TOLV_AUDIO");
            fprintf(stderr, "%stolv shell: %u period%s of wave sound could not be written to %s\n", ErrorLinePrefix(LineWarning), periods,
                    periods == 1 ? "" : "s", audio ? audio : "the audio output");
            SaidLostPeriods = periods;
        }
    }
    fflush(stderr);
}
