// SPDX-License-Identifier: MIT
// Exec to exit of the tolv program against the least a program can be, with
// a `tolv shell` running (null speaker and audio), peers interleaved round
// by round:
//   `tolv alarm 999` (a request: answered, nothing sounded) against a C
//   program of one call, `tolv_alarm(999)` (bench_peer_alarm), and against
//   /bin/true;
//   `tolv --version` against the same peers, and against another build's
//   `tolv --version` when TOLV_BENCH_OTHER_TOLV names one (an older build,
//   say, to see what a change cost).
// TOLV_BENCH_BIN_DIR runs it all on another build's directory (its tolv,
// shell and libraries, with bench_peer_alarm built against its host
// library), for the figures before a change.
// Each case is spawned and waited for, its output to /dev/null. Prints one
// table with medians and ratios. Not a test.
#include "bench/bench_support.h"

#include <sys/wait.h>

#include <cstring>
#include <map>

using namespace benchsupport;

namespace {

const int Rounds = 15, RunsPerRound = 20;

// Spawns `argv` with standard output and error to /dev/null and waits for
// it: the time from the spawn to its exit in microseconds, or -1.
double ExecToExitUs(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    double start = NowUs();
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    double took = NowUs() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

} // namespace

int main()
{
    char root[] = "/tmp/tolv-bench-startup-XXXXXX";
    if (!mkdtemp(root))
        return 1;
    setenv("TOLV_AUDIO", "null", 1);
    const char *binDir = getenv("TOLV_BENCH_BIN_DIR");
    if (binDir == nullptr || binDir[0] == '\0')
        binDir = TOLV_BIN_DIR;
    pid_t shell = 0;
    if (!StartShell(root, "[VORN2_AlarmSoundsData]\nEnableSounds=TRUE\n", &shell, binDir)) {
        fprintf(stderr, "tolv shell did not start\n");
        return 1;
    }
    // The start-up alarm's tune must not hold the first requests up.
    usleep(3000000);
    std::string tolv = std::string(binDir) + "/tolv", peer = std::string(binDir) + "/bench_peer_alarm";
    const char *other = getenv("TOLV_BENCH_OTHER_TOLV");
    struct Case {
        const char *Name;
        std::vector<std::string> Argv;
    };
    std::vector<Case> cases = {
        {"/bin/true", {"/bin/true"}},
        {"C program: tolv_alarm(999)", {peer}},
        {"tolv alarm 999", {tolv, "alarm", "999"}},
        {"tolv --version", {tolv, "--version"}},
    };
    if (other && other[0])
        cases.push_back({"other build's tolv --version", {other, "--version"}});
    std::map<std::string, std::vector<double>> us;
    for (const Case &c : cases)
        ExecToExitUs(c.Argv);   // page cache and the hook's first load: not timed
    for (int round = 0; round < Rounds; round++)
        for (const Case &c : cases)
            for (int i = 0; i < RunsPerRound; i++) {
                double t = ExecToExitUs(c.Argv);
                if (t >= 0)
                    us[c.Name].push_back(t);
            }
    kill(shell, SIGTERM);
    waitpid(shell, nullptr, 0);

    struct Row {
        const char *Name, *Peer, *Other;
    } rows[] = {
        {"tolv alarm 999", "C program: tolv_alarm(999)", "/bin/true"},
        {"tolv --version", "C program: tolv_alarm(999)", "/bin/true"},
        {"tolv --version", other && other[0] ? "other build's tolv --version" : nullptr, nullptr},
        {"C program: tolv_alarm(999)", "/bin/true", nullptr},
    };
    printf("\nExec to exit with a tolv shell running, %d rounds of %d, peers interleaved\n", Rounds, RunsPerRound);
    printf("%-30s %7s %9s %9s   %s\n", "case", "runs", "median", "p99", "ratio to peer (median)");
    for (const Row &r : rows) {
        if (r.Peer == nullptr && r.Other == nullptr && strcmp(r.Name, "tolv --version") == 0)
            continue;
        Summary x = Summarise(us[r.Name]);
        char ratio[200] = "";
        if (r.Peer) {
            Summary p = Summarise(us[r.Peer]);
            snprintf(ratio, sizeof ratio, "%.2fx %s", x.MedianUs / p.MedianUs, r.Peer);
        }
        if (r.Other) {
            Summary o = Summarise(us[r.Other]);
            size_t used = strlen(ratio);
            snprintf(ratio + used, sizeof ratio - used, ", %.2fx %s", x.MedianUs / o.MedianUs, r.Other);
        }
        printf("%-30s %7zu %7.3fms %7.3fms   %s\n", r.Name, us[r.Name].size(), x.MedianUs / 1000, x.P99Us / 1000,
               ratio);
    }
    return 0;
}
