// SPDX-License-Identifier: MIT
// An edit's report tells the truth about the service: "took up" only when
// the service served the edit's request. While a tune keeps it busy, the
// request would only wait in the hand-over, where the next alarm replaces
// it; the tool says the service is busy and raises it again until it is
// served, so the wave raised after the edit plays at the edited volume.
// Real `tolv shell`, `tolv setting set` and `tolv alarm` processes, the
// wave heard through the wav: output.
#include "tests/service_fixture.h"

#include <sndfile.h>

#include <cmath>

namespace {

// The largest magnitude of the first channel of a WAV file, and how many
// frames it holds; -1 when it cannot be read.
double Peak(const std::string &path, sf_count_t *frames)
{
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    *frames = 0;
    if (!f)
        return -1;
    std::vector<short> samples(size_t(info.frames) * size_t(info.channels));
    *frames = sf_readf_short(f, samples.data(), info.frames);
    sf_close(f);
    double peak = 0;
    for (sf_count_t i = 0; i < *frames; i++)
        peak = std::max(peak, std::fabs(double(samples[size_t(i) * size_t(info.channels)])));
    return peak;
}

struct EditTest : ServiceTest {};

TEST_F(EditTest, ReportMatchesWhatTheNextWavePlays)
{
    const std::string source = Session.DriveC("B.WAV"), heard = Session.Root + "/heard.wav";
    ASSERT_EQ(system(("sox -n -r 8000 -c 1 -b 16 '" + source + "' synth 0.3 sine 440 vol 0.8 2>/dev/null").c_str()), 0);
    sf_count_t sourceFrames = 0;
    const double sourcePeak = Peak(source, &sourceFrames);
    ASSERT_GT(sourcePeak, 20000);
    std::vector<std::string> longNotes(5, "04 02");   // quarter notes E5 at tempo 145: about 2 s
    WriteFile(Session.DriveC("T.$$A"), TuneSectionText("Long", 145, longNotes));
    struct Row {
        const char *Name;
        bool Busy;   // a tune plays when the edit is made
    } rows[] = {{"idle service", false}, {"service busy with a tune", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.Name);
        unlink(heard.c_str());
        WriteProfile("[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\nVolume=100\nApplyVolumeToAll=TRUE\n"
                     "[VORN2_AlarmSounds]\n20=C:\\T.$$A+Long\n21=C:\\B.WAV\n");
        Shell.Captured.clear();
        Spawn(Shell, {BinPath("tolv"), "shell"}, {"TOLV_AUDIO=wav:" + heard});
        ASSERT_TRUE(Shell.WaitForShellReady(20000)) << Shell.Captured;
        if (row.Busy) {
            size_t before = AudibleTones().size();
            Alarm({"20"});
            AudibleTones(before + 1);   // the tune has begun
        }
        std::string output;
        EXPECT_EQ(testsupport::Run({BinPath("tolv"), "setting", "set", "Volume", "5"}, &output), 0) << output;
        EXPECT_EQ(output.find("is busy") != std::string::npos, row.Busy) << output;
        // The report: taken up, or left to the next start; the wave must agree.
        bool tookUp = output.find("the service took up the setting (request 999)") != std::string::npos;
        bool nextStart = output.find("applies when the service next starts") != std::string::npos;
        EXPECT_TRUE(tookUp != nextStart) << output;
        Alarm({"21"});
        sf_count_t frames = 0;
        double peak = -1;
        for (int i = 0; i < 300 && frames < sourceFrames; i++) {
            usleep(20000);
            peak = Peak(heard, &frames);
        }
        ASSERT_GE(frames, sourceFrames) << "the wave of code 21 was played";
        // Volume 5 of 100 scales the samples to a twentieth; 100 leaves them.
        if (tookUp) {
            EXPECT_NEAR(peak / sourcePeak, 0.05, 0.01) << output;
        } else {
            EXPECT_NEAR(peak / sourcePeak, 1.0, 0.02) << output;
        }
        Signal(Shell, SIGTERM);
        EXPECT_EQ(Shell.Wait(10000), 0) << Shell.Captured;
        Shell.Pid = -1;
    }
}

} // namespace
