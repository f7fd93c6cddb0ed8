// SPDX-License-Identifier: MIT
// File services: path information, read-only handles and capped text
// streams, on real files, FIFOs and devices, with faults from the seam.
#include "platform/profile/files.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

struct FilesTest : ::testing::Test {
    TestSession Session;
    std::string C(const std::string &relative) { return Session.DriveC(relative); }
    void TearDown() override { FaultDisarm(); }
};

uint32_t OpenForRead(const char *dosPath, uint32_t *file)
{
    uint32_t action = 0;
    return FileOpen(dosPath, file, &action, 0, 0, FileOpenIfExists,
                    FileAccessReadOnly | FileShareDenyNone | FileNoInherit, nullptr);
}

TEST_F(FilesTest, OpenReadClose)
{
    std::string content;
    for (int i = 0; i < 5000; i++)
        content += char('a' + i % 26);
    WriteFile(C("Tune.$$A"), content);

    uint32_t file = 0, action = 0;
    ASSERT_EQ(FileOpen("C:\\TUNE.$$A", &file, &action, 0, 0, FileOpenIfExists,
                       FileAccessReadOnly | FileShareDenyNone | FileNoInherit, nullptr),
              HostOk);
    EXPECT_NE(file, 0u);
    EXPECT_LT(file, 65536u) << "a small host number";
    EXPECT_EQ(action, 1u);

    std::string got;
    char chunk[1500];
    uint32_t n;
    do {
        ASSERT_EQ(FileRead(file, chunk, sizeof chunk, &n), HostOk);
        got.append(chunk, n);
    } while (n == sizeof chunk);
    EXPECT_EQ(got, content);
    EXPECT_EQ(FileRead(file, chunk, sizeof chunk, &n), HostOk);
    EXPECT_EQ(n, 0u) << "at the end";
    EXPECT_EQ(FileClose(file), HostOk);

    EXPECT_EQ(FileRead(file, chunk, sizeof chunk, &n), HostErrorInvalidHandle) << "stale after close";
    EXPECT_EQ(FileClose(file), HostErrorInvalidHandle);
    uint32_t again = 0;
    ASSERT_EQ(OpenForRead("C:\\TUNE.$$A", &again), HostOk);
    EXPECT_NE(again, file) << "a reused slot gets a new number";
    EXPECT_EQ(FileRead(file, chunk, sizeof chunk, &n), HostErrorInvalidHandle);
    EXPECT_EQ(FileClose(again), HostOk);
}

// A FIFO without a writer, a device that never ends, a directory: refused at
// once, never blocking and never reading.
TEST_F(FilesTest, NonRegularFilesRefusedWithoutBlocking)
{
    std::string fifo = C("PIPE.WAV");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    mkdir(C("FOLDER").c_str(), 0700);
    struct {
        const char *Name;
        const char *DosPath;
        uint32_t Result;
    } rows[] = {
        {"Fifo", "C:\\PIPE.WAV", HostErrorAccessDenied},
        {"DevZero", "\\dev\\zero", HostErrorAccessDenied},
        {"DevNull", "/dev/null", HostErrorAccessDenied},
        {"Directory", "C:\\FOLDER", HostErrorAccessDenied},
        {"Missing", "C:\\NONE.WAV", HostErrorFileNotFound},
        {"MissingDirectory", "C:\\NODIR\\NONE.WAV", HostErrorPathNotFound},
        {"FileAsDirectory", "C:\\PIPE.WAV\\X", HostErrorPathNotFound},
        {"UnmappedDrive", "Q:\\X.WAV", HostErrorPathNotFound},
        {"Empty", "", HostErrorPathNotFound},
        {"OverlongName", nullptr, HostErrorBufferOverflow},
    };
    std::string overlong = "C:\\" + std::string(300, 'n');
    int before = OpenDescriptorCount();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        const char *path = row.DosPath ? row.DosPath : overlong.c_str();
        int64_t start = MonotonicNs();
        uint32_t file = 77;
        EXPECT_EQ(OpenForRead(path, &file), row.Result);
        EXPECT_EQ(file, 0u);
        FILE *stream = FileOpenTextStream(path, 1000);
        EXPECT_EQ(stream, nullptr);
        if (stream)
            fclose(stream);
        EXPECT_LT(MonotonicNs() - start, 2000000000) << "must not block";
    }
    EXPECT_EQ(OpenDescriptorCount(), before) << "no descriptor left behind";
}

TEST_F(FilesTest, OnlyExistingFilesReadOnly)
{
    WriteFile(C("A.WAV"), "abc");
    uint32_t file = 5;
    EXPECT_EQ(FileOpen("C:\\A.WAV", &file, nullptr, 0, 0, 0x11, 0x40, nullptr), HostErrorInvalidParameter)
        << "create-if-missing is not offered";
    EXPECT_EQ(FileOpen("C:\\A.WAV", &file, nullptr, 0, 0, 0x12, 0x40, nullptr), HostErrorInvalidParameter);
    EXPECT_EQ(FileOpen("C:\\A.WAV", &file, nullptr, 0, 0, FileOpenIfExists, 0x42, nullptr), HostErrorAccessDenied)
        << "read-write access";
    EXPECT_EQ(FileOpen("C:\\A.WAV", nullptr, nullptr, 0, 0, FileOpenIfExists, 0x40, nullptr),
              HostErrorInvalidParameter);
    EXPECT_EQ(FileOpen("C:\\A.WAV", &file, nullptr, 0, 0, FileOpenIfExists, 0xC0, nullptr), HostOk)
        << "action may be null";
    EXPECT_EQ(FileClose(file), HostOk);
}

TEST_F(FilesTest, InventedHandlesAreRefused)
{
    WriteFile(C("A.WAV"), "abc");
    uint32_t file;
    ASSERT_EQ(OpenForRead("C:\\A.WAV", &file), HostOk);
    char buffer[8];
    uint32_t n = 99;
    for (uint32_t bogus : {0u, 0xFFFFFFFFu, file + 1, file ^ 0x80u, file + 0x10000u, file | 0x7Fu, 3u}) {
        SCOPED_TRACE(bogus);
        EXPECT_EQ(FileRead(bogus, buffer, sizeof buffer, &n), HostErrorInvalidHandle);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(FileClose(bogus), HostErrorInvalidHandle);
    }
    EXPECT_EQ(FileRead(file, buffer, sizeof buffer, &n), HostOk);
    EXPECT_EQ(std::string(buffer, n), "abc");
    EXPECT_EQ(FileClose(file), HostOk);
}

TEST_F(FilesTest, HandleTableFillsAndEmpties)
{
    WriteFile(C("A.WAV"), "abc");
    int before = OpenDescriptorCount();
    std::vector<uint32_t> files;
    uint32_t file, rc;
    while ((rc = OpenForRead("C:\\A.WAV", &file)) == HostOk && files.size() < 1000)
        files.push_back(file);
    EXPECT_EQ(rc, HostErrorTooManyOpenFiles);
    EXPECT_GE(files.size(), 20u);
    EXPECT_LT(files.size(), 1000u);
    for (uint32_t f : files)
        EXPECT_EQ(FileClose(f), HostOk);
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(FilesTest, ReadFaultIsAnError)
{
    WriteFile(C("A.WAV"), "abcdef");
    uint32_t file;
    ASSERT_EQ(OpenForRead("C:\\A.WAV", &file), HostOk);
    char buffer[8];
    uint32_t n = 99;
    FaultArm(1, EIO, 0);
    EXPECT_EQ(FileRead(file, buffer, sizeof buffer, &n), HostErrorIo);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(FaultHits(), 1u);
    EXPECT_EQ(FileRead(file, buffer, sizeof buffer, &n), HostOk);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(FileClose(file), HostOk);

    FaultArm(1, EMFILE, 0);
    EXPECT_EQ(OpenForRead("C:\\A.WAV", &file), HostErrorTooManyOpenFiles);
}

// Threads opening, reading and closing at once each get their own file's
// bytes: no handle is shared out twice, none is lost.
TEST_F(FilesTest, ThreadsShareTheHandleTable)
{
    for (int t = 0; t < 4; t++)
        WriteFile(C("T" + std::to_string(t) + ".WAV"), std::string(3000, char('0' + t)));
    int before = OpenDescriptorCount();
    int failures[4] = {0, 0, 0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &failures] {
            std::string dosPath = "C:\\T" + std::to_string(t) + ".WAV";
            for (int round = 0; round < 200; round++) {
                uint32_t file;
                if (OpenForRead(dosPath.c_str(), &file) != HostOk) {
                    failures[t]++;
                    continue;
                }
                char buffer[4000];
                uint32_t n = 0;
                if (FileRead(file, buffer, sizeof buffer, &n) != HostOk || n != 3000 ||
                    std::string(buffer, n) != std::string(3000, char('0' + t)))
                    failures[t]++;
                if (FileClose(file) != HostOk)
                    failures[t]++;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// ---- Path information ----------------------------------------------------------------

TEST_F(FilesTest, PathInformation)
{
    WriteFile(C("X.WAV"), std::string(64000, 'w'));
    unsigned char buffer[32];
    memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(PathQueryInfo("c:\\x.wav", FileInfoStandard, buffer, 24), HostOk);
    uint32_t size;
    memcpy(&size, buffer + 12, 4);
    EXPECT_EQ(size, 64000u) << "size at offset 12";
    EXPECT_EQ(buffer[24], 0xEE) << "24 bytes only";
    FileStatus status;
    memcpy(&status, buffer, sizeof status);
    EXPECT_NE(status.WriteDate, 0) << "a DOS date of today";
    EXPECT_EQ(status.Attributes & 0x10u, 0u);

    EXPECT_EQ(PathQueryInfo("C:\\X.WAV", 2, buffer, 24), HostErrorInvalidParameter);
    EXPECT_EQ(PathQueryInfo("C:\\X.WAV", 1, buffer, 23), HostErrorBufferOverflow);
    EXPECT_EQ(PathQueryInfo("C:\\X.WAV", 1, nullptr, 24), HostErrorBufferOverflow);
    EXPECT_EQ(PathQueryInfo("C:\\NONE.WAV", 1, buffer, 24), HostErrorFileNotFound);
    EXPECT_EQ(PathQueryInfo("C:\\NODIR\\NONE.WAV", 1, buffer, 24), HostErrorPathNotFound);
    EXPECT_EQ(PathQueryInfo("R:\\NONE.WAV", 1, buffer, 24), HostErrorPathNotFound);

    mkdir(C("DIR").c_str(), 0700);
    ASSERT_EQ(PathQueryInfo("C:\\DIR", 1, &status, 24), HostOk);
    EXPECT_EQ(status.Attributes & 0x10u, 0x10u);
    EXPECT_EQ(status.FileSizeBytes, 0u);
}

// A sparse file past 4 GiB reports the saturated size, never a small
// wrapped-around one that would send it to be loaded into memory.
TEST_F(FilesTest, SizeOverFourGiBSaturates)
{
    std::string path = C("HUGE.WAV");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    int truncated = ftruncate(fd, (off_t(1) << 32) + 100);
    close(fd);
    if (truncated != 0)
        GTEST_SKIP() << "file system without large sparse files";
    FileStatus status;
    ASSERT_EQ(PathQueryInfo("C:\\HUGE.WAV", 1, &status, sizeof status), HostOk);
    EXPECT_EQ(status.FileSizeBytes, 0xFFFFFFFFu);
}

// ---- Capped text streams -------------------------------------------------------------

TEST_F(FilesTest, TextStreamStopsAtTheCap)
{
    WriteFile(C("EXACT.$$A"), std::string(100, 'e'));
    WriteFile(C("BIG.$$A"), std::string(100000, 'b'));
    WriteFile(C("LINES.$$A"), "1 2\r\n3 4\n");

    FILE *stream = FileOpenTextStream("C:\\LINES.$$A", 4096);
    ASSERT_NE(stream, nullptr);
    char line[64];
    ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
    EXPECT_STREQ(line, "1 2\r\n");
    ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
    EXPECT_STREQ(line, "3 4\n");
    EXPECT_EQ(fgets(line, sizeof line, stream), nullptr);
    EXPECT_TRUE(feof(stream));
    EXPECT_FALSE(ferror(stream));
    fclose(stream);

    stream = FileOpenTextStream("C:\\EXACT.$$A", 100);
    ASSERT_NE(stream, nullptr);
    char all[256];
    EXPECT_EQ(fread(all, 1, sizeof all, stream), 100u);
    EXPECT_FALSE(ferror(stream)) << "a file of exactly the cap ends cleanly";
    fclose(stream);

    stream = FileOpenTextStream("C:\\BIG.$$A", 1000);
    ASSERT_NE(stream, nullptr);
    size_t total = 0, n;
    while ((n = fread(all, 1, sizeof all, stream)) > 0)
        total += n;
    EXPECT_EQ(total, 1000u) << "never more than the cap";
    EXPECT_TRUE(ferror(stream)) << "a cut file reads as an error, not as a clean end";
    fclose(stream);
}

TEST_F(FilesTest, TextStreamReadFault)
{
    WriteFile(C("A.$$A"), "abc");
    int before = OpenDescriptorCount();
    FILE *stream = FileOpenTextStream("C:\\A.$$A", 100);
    ASSERT_NE(stream, nullptr);
    FaultArm(1, EIO, 1);
    char buffer[8];
    EXPECT_EQ(fread(buffer, 1, sizeof buffer, stream), 0u);
    EXPECT_TRUE(ferror(stream));
    FaultDisarm();
    fclose(stream);
    EXPECT_EQ(OpenDescriptorCount(), before);
}

} // namespace
