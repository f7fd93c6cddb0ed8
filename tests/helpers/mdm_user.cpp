// SPDX-License-Identifier: MIT
// Another user of the session's waveform audio device, in a process of its
// own: `helper_mdm_user shared|exclusive HOLD_MS [WAVE_FILE]` opens the device
// (shareable or not) and prints "opened RESULT ID"; with a wave file it then
// plays it and prints "played RESULT". It holds the device HOLD_MS (-1: until
// killed) and exits without closing it, as a crashed user would. With
// "async" after the wave file the play (with the wait flag) runs on a thread
// of its own and prints "playing" as it starts; after HOLD_MS the process
// ends with an ordinary exit, its static objects destroyed while that
// thread still waits in the play.
#include "platform/mdm/mdm.h"
#include "platform/mmio/mmio.h"
#include "platform/kernel/module.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    char failName[260];
    uint32_t mdm = 0, mmio = 0;
    MciSendCommandProc send = nullptr;
    MmioOpenProc open = nullptr;
    if (ModuleLoad(failName, sizeof failName, "MDM", &mdm) != 0 ||
        ModuleQueryProc(mdm, "mciSendCommand", reinterpret_cast<void **>(&send)) != 0 ||
        ModuleLoad(failName, sizeof failName, "MMIO", &mmio) != 0 ||
        ModuleQueryProc(mmio, "mmioOpen", reinterpret_cast<void **>(&open)) != 0)
        return 3;
    uint32_t element = 0;
    if (argc > 3) {
        WaveOpenInfo info = {};
        info.IoProc = MmioProcWave;
        info.Translate = MmioTranslateData;
        info.StorageProc = MmioStorageFile;
        element = open(argv[3], &info, MmioRead | MmioDenyNone);
        if (element == 0)
            return 4;
    }
    uint32_t flags = MciOpenTypeId | MciReadOnly | MciWait | (element ? uint32_t(MciOpenMmioHandle) : 0u);
    if (strcmp(argv[1], "shared") == 0)
        flags |= MciOpenShareable;
    MciOpenBlock block = {0, 0, 0, MciDeviceTypeWaveAudio, element, 0};
    uint32_t rc = send(0, MciOpen, flags, &block, 0);
    printf("opened %u %u\n", rc, block.DeviceId);
    fflush(stdout);
    int async = argc > 4 && strcmp(argv[4], "async") == 0;
    if (rc == 0 && element != 0 && async) {
        std::thread([send, &block] {
            MciPlayBlock play = {0, 0};
            send(block.DeviceId, MciPlay, MciFrom | MciWait, &play, 0);
        }).detach();
        printf("playing\n");
        fflush(stdout);
    } else if (rc == 0 && element != 0) {
        MciPlayBlock play = {0, 0};
        printf("played %u\n", send(block.DeviceId, MciPlay, MciFrom | MciWait, &play, 0));
        fflush(stdout);
    }
    int holdMs = atoi(argv[2]);
    if (holdMs < 0)
        for (;;)
            pause();
    usleep(useconds_t(holdMs) * 1000);
    if (async)
        exit(0);
    _exit(0);
}
