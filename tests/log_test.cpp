#include "internal/connector/log.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/connector/fileutil.h"
#include "internal/connector/strings.h"
#include "internal/connector/timeutil.h"
#include "tests/support/child_process.h"
#include "tests/support/file_hold.h"
#include "tests/support/platform_text.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMax = Logger::kDaemonMaxBytes;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  std::string logsDir() const { return JoinPath(dir.path(), "logs"); }
  std::string daemonLog() const { return JoinPath(logsDir(), "elvoconnect-daemon.log"); }
  // Writes a file of exactly `size` bytes (lines of x's ending in line feeds).
  static void fill(const std::string& path, int64_t size, char ch = 'x') {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string line(1023, ch);
    line += '\n';
    while (size >= static_cast<int64_t>(line.size())) {
      out << line;
      size -= static_cast<int64_t>(line.size());
    }
    out << std::string(static_cast<size_t>(size), ch);
  }
  static int64_t sizeOf(const std::string& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(n);
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  testsupport::TempDir dir;
  mode_t oldMask_ = 0;
};

// "2026-07-03T16:43:58Z [INFO] message": 20 characters of time, then " [LEVEL] ".
std::string messageForLineLength(size_t length, const char* level = "INFO") {
  const size_t overhead = 20 + 3 + std::strlen(level) + 1;
  return std::string(length - overhead, 'm');
}

TEST_F(LogTest, LinesHaveTimeLevelAndMessage) {
  auto logger = Logger::NewDaemonLogger(dir.path());
  ASSERT_TRUE(logger) << logger.error().message();
  (*logger)->Info("ElvoDental Connect daemon started");
  (*logger)->Warn("w");
  (*logger)->Error("e");
  (*logger)->Debug("d");
  (*logger)->Critical("c");
  (*logger)->Info("");
  ASSERT_TRUE((*logger)->Close());

  const std::string text = testsupport::ReadWholeFile(daemonLog());
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[(INFO|WARN|ERROR|DEBUG|CRITICAL)\] [^\n]*\n)");
  std::string rest = text;
  std::vector<std::string> levels;
  std::smatch m;
  while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
    levels.push_back(m[1]);
    rest = m.suffix();
  }
  EXPECT_EQ(rest, "") << text;
  EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "WARN", "ERROR", "DEBUG", "CRITICAL", "INFO"}));
  EXPECT_NE(text.find("Z [INFO] ElvoDental Connect daemon started\n"), std::string::npos);
  EXPECT_NE(text.find("Z [INFO] \n"), std::string::npos);  // an empty message still makes a line

  // The time is now, in UTC, to the second.
  const std::string stamp = text.substr(0, 20);
  const auto now = Clock::now();
  EXPECT_TRUE(stamp == FormatRFC3339(now) || stamp == FormatRFC3339(now - std::chrono::seconds(1)) ||
              stamp == FormatRFC3339(now - std::chrono::seconds(2)))
      << stamp;
  if (testsupport::HasPosixModes()) {
    EXPECT_EQ(modeOf(daemonLog()), 0644u);
    EXPECT_EQ(modeOf(logsDir()), 0755u);
  }
}

// Text from outside (a cloud answer, a certificate subject, a tool's output) is quoted inside one
// line: no control character it carries can end the line and start one that reads as the logger's.
TEST_F(LogTest, OutsideTextCannotForgeALine) {
  auto logger = Logger::NewDaemonLogger(dir.path());
  ASSERT_TRUE(logger) << logger.error().message();
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"ok\n2026-07-03T16:43:58Z [CRITICAL] forged", "ok\\n2026-07-03T16:43:58Z [CRITICAL] forged"},
      {"ok\r\n2026-07-03T16:43:58Z [INFO] forged", "ok\\r\\n2026-07-03T16:43:58Z [INFO] forged"},
      {"carriage\rback", "carriage\\rback"},
      {"bell\x07 escape\x1b[31m del\x7f", "bell\\x07 escape\\x1b[31m del\\x7f"},
      {"next line\xc2\x85 and separators \xe2\x80\xa8\xe2\x80\xa9", "next line\\u0085 and separators \\u2028\\u2029"},
      // Tabs, other text beyond ASCII and backslashes of paths stay as they are.
      {"tab\there – C:\\ProgramData\\x", "tab\there – C:\\ProgramData\\x"},
  };
  for (const auto& c : cases) (*logger)->Warn(c.in);
  ASSERT_TRUE((*logger)->Close());

  const auto lines = Split(testsupport::ReadWholeFile(daemonLog()), '\n');
  ASSERT_EQ(lines.size(), std::size(cases) + 1);  // one line each, and the final line feed
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].in);
    ASSERT_GT(lines[i].size(), 28u);
    EXPECT_EQ(lines[i].substr(20), std::string(" [WARN] ") + cases[i].want);
  }
}

TEST_F(LogTest, DaemonLogContinuesTheExistingFile) {
  fs::create_directories(logsDir());
  std::ofstream(daemonLog(), std::ios::binary) << "earlier run\n";
  auto logger = Logger::NewDaemonLogger(dir.path());
  ASSERT_TRUE(logger);
  (*logger)->Info("again");
  const std::string text = testsupport::ReadWholeFile(daemonLog());
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(text.find("[INFO] again\n"), std::string::npos);
  EXPECT_EQ((*logger)->Path(), daemonLog());
}

TEST_F(LogTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  const struct {
    const char* name;
    size_t lineLength;  // without the line feed
    bool rotates;
  } cases[] = {
      {"the line fills the file to exactly the limit", 59, false},
      {"one byte more", 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logsDir());
    fs::create_directories(logsDir());
    fill(daemonLog(), kMax - 60);  // 10,485,700 bytes
    auto logger = Logger::NewDaemonLogger(dir.path());
    ASSERT_TRUE(logger);
    const std::string message = messageForLineLength(c.lineLength);
    (*logger)->Info(message);
    if (c.rotates) {
      EXPECT_EQ(sizeOf(daemonLog() + ".1"), kMax - 60);
      EXPECT_EQ(sizeOf(daemonLog()), static_cast<int64_t>(c.lineLength + 1));
      EXPECT_NE(testsupport::ReadWholeFile(daemonLog()).find("[INFO] " + message + "\n"), std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(daemonLog() + ".1"));
      EXPECT_EQ(sizeOf(daemonLog()), kMax);
    }
  }
}

TEST_F(LogTest, RotationShiftsTheOldFilesAndKeepsFive) {
  fs::create_directories(logsDir());
  for (int i = 1; i <= 5; ++i) {
    std::ofstream(daemonLog() + "." + std::to_string(i), std::ios::binary) << "old " << i << "\n";
  }
  fill(daemonLog(), kMax, 'c');
  auto logger = Logger::NewDaemonLogger(dir.path());
  ASSERT_TRUE(logger);
  (*logger)->Info("fresh");

  EXPECT_EQ(sizeOf(daemonLog() + ".1"), kMax);  // the current file became .1
  EXPECT_EQ(testsupport::ReadWholeFile(daemonLog() + ".2"), "old 1\n");
  EXPECT_EQ(testsupport::ReadWholeFile(daemonLog() + ".3"), "old 2\n");
  EXPECT_EQ(testsupport::ReadWholeFile(daemonLog() + ".4"), "old 3\n");
  EXPECT_EQ(testsupport::ReadWholeFile(daemonLog() + ".5"), "old 4\n");  // old .5 is gone
  EXPECT_FALSE(fs::exists(daemonLog() + ".6"));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(logsDir())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 6u);
  auto lines = tailLogLines(daemonLog(), 10);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_NE((*lines)[0].find("[INFO] fresh"), std::string::npos);
}

TEST_F(LogTest, ALineLongerThanTheLimitRotatesEveryTimeAndStandsAlone) {
  auto logger = Logger::NewDaemonLogger(dir.path());
  ASSERT_TRUE(logger);
  (*logger)->Info("small");
  const std::string huge(static_cast<size_t>(kMax), 'h');
  testing::internal::CaptureStdout();  // the echo of 20 MiB is of no interest
  (*logger)->Info(huge);
  (*logger)->Info(huge);
  (void)testing::internal::GetCapturedStdout();
  const int64_t hugeLine = kMax + 28 + 1;
  EXPECT_EQ(sizeOf(daemonLog()), hugeLine);
  EXPECT_EQ(sizeOf(daemonLog() + ".1"), hugeLine);
  EXPECT_NE(testsupport::ReadWholeFile(daemonLog() + ".2").find("[INFO] small\n"), std::string::npos);
}

TEST_F(LogTest, FailedReopenSendsLinesToStandardOutputOnly) {
  auto logger = Logger::NewDaemonLogger(dir.path());
  ASSERT_TRUE(logger);
  fill(daemonLog(), kMax);
  // The folder vanishes: the rotation can neither rename nor reopen.
  std::error_code removed;
  fs::remove_all(logsDir(), removed);
  if (removed) GTEST_SKIP() << "the folder of an open log cannot be removed here: " << removed.message();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  (*logger)->Info("after the folder went");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[INFO] after the folder went\n"), std::string::npos);
  EXPECT_EQ(err, "log rotation failed: open " + daemonLog() + ": " + testsupport::NoSuchPathText() + "\n");

  // No further attempts: with the folder back, nothing is written to it.
  fs::create_directories(logsDir());
  testing::internal::CaptureStderr();
  (*logger)->Info("later");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(daemonLog()));
  EXPECT_TRUE((*logger)->Close());
}

// A log viewer or a log shipper holds a log file open so that it cannot be renamed (on Windows: opened
// without delete sharing). The rotation then waits: nothing is overwritten, nothing truncated, no
// line is lost, and the current file keeps taking lines; once the file is let go, the next line
// rotates as usual.
TEST_F(LogTest, RotationWaitsWhileAFileIsHeldAndLosesNoLine) {
  const struct {
    const char* name;
    std::string suffix;  // the held file: the current log, or a rotated one
    // What .1 to .5 hold while the rotation waits ("" for none): the older files move up only as a
    // completed rotation would move them, and never past a held one.
    std::vector<std::string> waiting;
  } cases[] = {
      {"the current log", "", {"", "old 1\n", "old 2\n", "old 3\n", "old 4\n"}},
      {"the newest rotated log", ".1", {"old 1\n", "", "old 2\n", "old 3\n", "old 4\n"}},
      {"the oldest rotated log, which the rotation would delete", ".5",
       {"old 1\n", "old 2\n", "old 3\n", "old 4\n", "old 5\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logsDir());
    fs::create_directories(logsDir());
    for (int i = 1; i <= 5; ++i) {
      std::ofstream(daemonLog() + "." + std::to_string(i), std::ios::binary) << "old " << i << "\n";
    }
    fill(daemonLog(), kMax - 10, 'c');
    auto logger = Logger::NewDaemonLogger(dir.path());
    ASSERT_TRUE(logger);
    testsupport::FileHold hold(daemonLog() + c.suffix);
    ASSERT_TRUE(hold.ok());

    testing::internal::CaptureStderr();
    for (const char* line : {"one", "two", "three"}) (*logger)->Info(line);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("log rotation failed: "), std::string::npos) << err;

    const std::string current = testsupport::ReadWholeFile(daemonLog());
    EXPECT_EQ(current.substr(0, 5), "ccccc") << "never truncated";
    for (const char* line : {"one", "two", "three"}) {
      EXPECT_NE(current.find(std::string("[INFO] ") + line + "\n"), std::string::npos) << line;
    }
    for (int i = 1; i <= 5; ++i) {
      const std::string rotated = daemonLog() + "." + std::to_string(i);
      EXPECT_EQ(fs::exists(rotated) ? testsupport::ReadWholeFile(rotated) : "", c.waiting[i - 1]) << rotated;
    }

    hold.Release();
    (*logger)->Info("after");
    EXPECT_EQ(testsupport::ReadWholeFile(daemonLog() + ".1"), current);
    EXPECT_EQ(testsupport::ReadWholeFile(daemonLog() + ".2"), "old 1\n");
    EXPECT_EQ(testsupport::ReadWholeFile(daemonLog() + ".5"), "old 4\n");
    auto lines = tailLogLines(daemonLog(), 10);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_NE((*lines)[0].find("[INFO] after"), std::string::npos);
    EXPECT_TRUE((*logger)->Close());
  }
}

TEST_F(LogTest, OperationLogIsNamedAfterItsStartTime) {
  const auto before = Clock::now();
  auto logger = Logger::NewLogger(dir.path());
  const auto after = Clock::now();
  ASSERT_TRUE(logger) << logger.error().message();
  const std::string name = fs::path((*logger)->Path()).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(elvodental-connect-\d{8}-\d{6}\.log)"))) << name;
  bool matched = false;
  for (auto t = before - std::chrono::seconds(1); t <= after; t += std::chrono::seconds(1)) {
    matched |= name == "elvodental-connect-" + FormatCompactUTC(t) + ".log";
  }
  EXPECT_TRUE(matched) << name;
  EXPECT_EQ(fs::path((*logger)->Path()).parent_path().string(), logsDir());
  if (testsupport::HasPosixModes()) {
    EXPECT_EQ(modeOf((*logger)->Path()), 0644u);
  }

  // The operation log is never rotated, however big it gets.
  fill((*logger)->Path(), kMax);
  (*logger)->Info("x");
  EXPECT_FALSE(fs::exists((*logger)->Path() + ".1"));
}

TEST_F(LogTest, ConstructorsFailWhenTheFolderCannotBeMade) {
  std::ofstream(logsDir()) << "a file where the folder should be";
  auto daemon = Logger::NewDaemonLogger(dir.path());
  ASSERT_FALSE(daemon);
  EXPECT_EQ(daemon.error().message(), "mkdir " + logsDir() + ": " + testsupport::NotAFolderText());
  EXPECT_FALSE(Logger::NewLogger(dir.path()));
}

TEST_F(LogTest, AbsentLoggerWritesToStandardOutputOnly) {
  Logger absent;
  testing::internal::CaptureStdout();
  absent.Info("only here");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Z [INFO] only here\n"), std::string::npos);
  EXPECT_EQ(absent.Path(), "");
  EXPECT_TRUE(absent.Close());
  EXPECT_TRUE(absent.Close());
}

TEST_F(LogTest, ClosedLoggerKeepsItsFileUnchanged) {
  auto logger = Logger::NewDaemonLogger(dir.path());
  ASSERT_TRUE(logger);
  (*logger)->Info("before");
  ASSERT_TRUE((*logger)->Close());
  EXPECT_TRUE((*logger)->Close());
  const std::string text = testsupport::ReadWholeFile(daemonLog());
  (*logger)->Info("after close");
  EXPECT_EQ(testsupport::ReadWholeFile(daemonLog()), text);
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  auto logger = Logger::NewDaemonLogger(dir.path());
  ASSERT_TRUE(logger);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  testing::internal::CaptureStdout();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) (*logger)->Info(fmt::format("thread {} line {} {}", t, i, std::string(100, 'z')));
      });
    }
  }
  (void)testing::internal::GetCapturedStdout();
  auto lines = tailLogLines(daemonLog(), kThreads * kLines + 10);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), static_cast<size_t>(kThreads * kLines));
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[INFO\] thread \d line \d+ z{100})");
  for (const auto& l : *lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

TEST_F(LogTest, TailLogLines) {
  const struct {
    const char* name;
    std::string content;
    int n;
    std::vector<std::string> lines;
  } cases[] = {
      {"CR LF pairs", "a\r\n\r\nb\n", 10, {"a", "", "b"}},
      {"last two", "a\r\n\r\nb\n", 2, {"", "b"}},
      {"exactly n", "1\n2\n3\n", 3, {"1", "2", "3"}},
      {"no final line feed", "1\n2", 5, {"1", "2"}},
      {"a lone CR stays in its line", "a\rb\nc\r", 5, {"a\rb", "c\r"}},
      {"empty file", "", 5, {}},
      {"only a line feed", "\n", 5, {""}},
      {"empty lines kept", "\n\nx\n\n", 5, {"", "", "x", ""}},
      {"n of 1", "1\n2\n3\n", 1, {"3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = JoinPath(dir.path(), "tail.log");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto got = tailLogLines(path, c.n);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.lines);
  }
}

TEST_F(LogTest, TailLogLinesErrorsAndZeroCount) {
  const std::string missing = JoinPath(dir.path(), "missing.log");
  for (int n : {0, -3}) {
    auto none = tailLogLines(missing, n);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  auto err = tailLogLines(missing, 5);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "open " + missing + ": " + testsupport::NoSuchFileText());
  EXPECT_FALSE(tailLogLines("", 5));
  EXPECT_FALSE(tailLogLines(dir.path(), 5));  // a folder cannot be read as a log
}

}  // namespace
}  // namespace connector
