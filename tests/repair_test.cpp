// Repair of the EHR's API service: the config note, the config copy, and the whole repair.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "internal/connector/command.h"
#include "internal/connector/config.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/repair.h"

#include <unistd.h>
#include "internal/connector/timing.h"
#include "internal/connector/trusted_path.h"
#include "tests/support/ehr_machine.h"
#include "tests/support/log_capture.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using namespace connector;

namespace {

const std::string kNoteLine = "\r\n  <Note>DentalOffice</Note>";

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : "<unreadable: " + text.error().message() + ">";
}

TEST(DentalOfficeNote, ByteLevelInsertion) {
  const struct {
    const char* name;
    std::string in;
    bool changed;
    std::string want;  // when changed
  } cases[] = {
      {"LF file gains one CRLF line after the type",
       "<ConnectionSettings>\n  <DatabaseType>MySql</DatabaseType>\n  <DatabaseConnection>x</DatabaseConnection>\n"
       "</ConnectionSettings>\n",
       true,
       "<ConnectionSettings>\n  <DatabaseType>MySql</DatabaseType>" + kNoteLine +
           "\n  <DatabaseConnection>x</DatabaseConnection>\n</ConnectionSettings>\n"},
      {"CRLF file", "<a>\r\n<DatabaseType>MySql</DatabaseType>\r\n</a>\r\n", true,
       "<a>\r\n<DatabaseType>MySql</DatabaseType>" + kNoteLine + "\r\n</a>\r\n"},
      {"only the first of two closing tags", "<DatabaseType>a</DatabaseType><DatabaseType>b</DatabaseType>", true,
       "<DatabaseType>a</DatabaseType>" + kNoteLine + "<DatabaseType>b</DatabaseType>"},
      {"the closing tag at the very end", "<DatabaseType>MySql</DatabaseType>", true,
       "<DatabaseType>MySql</DatabaseType>" + kNoteLine},
      {"other bytes kept as they are (BOM, tabs, non-ASCII)",
       "\xEF\xBB\xBF<a>\t<DatabaseType>MySql</DatabaseType>\t\xC3\xA9</a>", true,
       "\xEF\xBB\xBF<a>\t<DatabaseType>MySql</DatabaseType>" + kNoteLine + "\t\xC3\xA9</a>"},
      {"note already present", "<DatabaseType>MySql</DatabaseType>\r\n  <Note>DentalOffice</Note>", false, ""},
      {"note present even inside a comment", "<!-- <Note>DentalOffice</Note> --><DatabaseType>MySql</DatabaseType>",
       false, ""},
      {"note present without a database type", "<a><Note>DentalOffice</Note></a>", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ensureDentalOfficeNoteInConfig(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->changed, c.changed);
    EXPECT_EQ(got->content, c.changed ? c.want : c.in);
    if (c.changed) {
      EXPECT_EQ(got->content.size(), c.in.size() + 29);
      // A second run finds the note and changes nothing.
      auto again = ensureDentalOfficeNoteInConfig(got->content);
      ASSERT_TRUE(again);
      EXPECT_FALSE(again->changed);
      EXPECT_EQ(again->content, got->content);
    }
  }
}

TEST(DentalOfficeNote, MissingClosingTagFails) {
  const struct {
    const char* name;
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"lower-case closing tag", "<databasetype>MySql</databasetype>"},
      {"other case", "<DatabaseType>MySql</DATABASETYPE>"},
      {"a different note", "<DatabaseType>MySql</DatabaseType >\n<Note>Other</Note>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ensureDentalOfficeNoteInConfig(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "OpenDentalWebConfig.xml is missing </DatabaseType>");
  }
}

class APIServiceConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = dir.Join("Open Dental/OpenDentalAPIService/OpenDentalAPIService.exe");
    target = dir.Join("Open Dental/OpenDentalAPIService/OpenDentalWebConfig.xml");
    source = dir.Join("Open Dental/OpenDentalEConnector/OpenDentalWebConfig.xml");
    writeFile(exe, "MZ");
  }
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  std::string exe, target, source;
  const std::string sourceText = "<c>\n<DatabaseType>MySql</DatabaseType>\n</c>\n";
};

TEST_F(APIServiceConfig, CopiesTheEConnectorConfigThenAddsTheNote) {
  writeFile(source, sourceText);
  auto got = ensureAPIServiceConfig(log.logger(), exe, source);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, target);
  EXPECT_EQ(readFile(target), "<c>\n<DatabaseType>MySql</DatabaseType>" + kNoteLine + "\n</c>\n");
  EXPECT_EQ(readFile(source), sourceText) << "the source must stay untouched";
  EXPECT_EQ(fs::status(target).permissions() & ~fs::perms(0644), fs::perms::none);
  EXPECT_EQ(log.Messages("INFO"), (std::vector<std::string>{"copied OpenDental config from " + source,
                                                            "added DentalOffice note to OpenDental API config"}));

  // Idempotent: the next run neither copies nor annotates.
  testsupport::LogCapture second;
  ASSERT_TRUE(ensureAPIServiceConfig(second.logger(), exe, source));
  EXPECT_TRUE(second.Lines().empty());
}

TEST_F(APIServiceConfig, ExistingConfigIsUsedAndTheSourceIgnored) {
  const std::string own = "<c><DatabaseType>MySql</DatabaseType><Note>DentalOffice</Note></c>";
  writeFile(target, own);
  writeFile(source, "<c>different</c>");
  auto got = ensureAPIServiceConfig(log.logger(), exe, source);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(readFile(target), own);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(APIServiceConfig, Failures) {
  {
    SCOPED_TRACE("no executable");
    auto got = ensureAPIServiceConfig(log.logger(), "", source);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "OpenDentalAPIService.exe was not found");
  }
  {
    SCOPED_TRACE("no config and no source");
    auto got = ensureAPIServiceConfig(log.logger(), exe, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "OpenDentalWebConfig.xml was not found for OpenDentalAPIService");
  }
  {
    SCOPED_TRACE("the source cannot be read: the file system's error, unwrapped");
    auto got = ensureAPIServiceConfig(log.logger(), exe, source);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "open " + source + ": no such file or directory");
    EXPECT_FALSE(fs::exists(target));
  }
  {
    SCOPED_TRACE("copied config without the closing tag: the copy stays, the note error comes back");
    writeFile(source, "<c><databasetype>MySql</databasetype></c>");
    auto got = ensureAPIServiceConfig(log.logger(), exe, source);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "OpenDentalWebConfig.xml is missing </DatabaseType>");
    EXPECT_EQ(readFile(target), "<c><databasetype>MySql</databasetype></c>");
  }
}

// ---- whole repairs on a simulated machine -------------------------------------------------------

// The INFO messages, for checking that some lines come in a given order.
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted, std::string* missing) {
  size_t at = 0;
  for (const std::string& w : wanted) {
    while (at < lines.size() && lines[at] != w) ++at;
    if (at == lines.size()) {
      *missing = w;
      return false;
    }
    ++at;
  }
  return true;
}

class Repair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(IsTCPPortListening(kStableAPIPort)) << "something else listens on 30223";
    // Probe the port often instead of every 1.5 s; keep the 20 s wait unless a test shortens it.
    Timing t = timing();
    t.portPollInterval = std::chrono::milliseconds(50);
    scoped.emplace(t);
  }
  void shortenPortWait() {
    Timing t = timing();
    t.apiServicePortWait = std::chrono::milliseconds(400);
    scoped.reset();
    scoped.emplace(t);
  }
  std::string createLine() const {
    return "running command: sc.exe create OpenDentalAPIService binPath= \"" + m.exe +
           "\" start= auto DisplayName= OpenDentalAPIService";
  }
  std::string noted(const std::string& config) const {
    auto edit = ensureDentalOfficeNoteInConfig(config);
    return edit ? edit->content : "";
  }

  std::optional<ScopedTiming> scoped;
  testsupport::EHRMachine m;
  testsupport::LogCapture log;
};

TEST_F(Repair, AlreadyListeningTouchesNothing) {
  m.Listen(kStableAPIPort);
  m.InstallAPIServiceExe(m.exe);
  m.WriteConfig(m.econConfig);
  ASSERT_TRUE(RepairOpenDentalAPIService(log.logger()));
  const auto info = log.Messages("INFO");
  ASSERT_EQ(info.size(), 7u);
  EXPECT_EQ(info[0], "checkpoint 1/5 - OpenDental API Service (30223): PASS");
  EXPECT_EQ(info[6], "OpenDental API Service is already listening on port 30223");
  EXPECT_FALSE(fs::exists(m.ownConfig));
  EXPECT_TRUE(m.sim.Services().empty());
}

TEST_F(Repair, CopiesConfigCreatesStartsAndWaits) {
  m.InstallAPIServiceExe(m.exe);
  m.WriteConfig(m.econConfig);
  auto st = RepairOpenDentalAPIService(log.logger());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(IsTCPPortListening(kStableAPIPort));
  EXPECT_EQ(readFile(m.ownConfig), noted(testsupport::EHRMachine::DefaultConfig()));
  EXPECT_EQ(readFile(m.econConfig), testsupport::EHRMachine::DefaultConfig());

  auto service = m.sim.Service("OpenDentalAPIService");
  ASSERT_TRUE(service);
  EXPECT_EQ((*service)["binPath"], "\"" + m.exe + "\"");
  EXPECT_EQ((*service)["startType"], "auto");
  EXPECT_EQ((*service)["displayName"], "OpenDentalAPIService");

  std::string missing;
  EXPECT_TRUE(inOrder(log.Messages("INFO"),
                      {"recommendation: OpenDental API Service files are present but the stable API is not live. Run "
                       "repair to install or start the 30223 service.",
                       "copied OpenDental config from " + m.econConfig, "added DentalOffice note to OpenDental API config",
                       "using OpenDental API config: " + m.ownConfig, "creating OpenDentalAPIService Windows service",
                       createLine(), "running command: sc.exe start OpenDentalAPIService",
                       "confirmed localhost:30223 is listening", "OpenDental API Service repair completed successfully"},
                      &missing))
      << "missing or out of order: " << missing;
}

TEST_F(Repair, RegisteredButStoppedIsOnlyStarted) {
  m.InstallAPIServiceExe(m.exe);
  m.WriteConfig(m.ownConfig, noted(testsupport::EHRMachine::DefaultConfig()));
  m.sim.RegisterService("OpenDentalAPIService", "\"" + m.exe + "\"", "demand");
  auto st = RepairOpenDentalAPIService(log.logger());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GT(m.sim.ServicePid("OpenDentalAPIService"), 0);
  EXPECT_EQ((*m.sim.Service("OpenDentalAPIService"))["startType"], "demand") << "an existing service is left as it is";
  for (const std::string& line : log.Messages("INFO")) {
    EXPECT_EQ(line.find("creating"), std::string::npos) << line;
    EXPECT_EQ(line.find("copied"), std::string::npos) << line;
    EXPECT_EQ(line.find("added DentalOffice"), std::string::npos) << line;
  }
}

TEST_F(Repair, ServiceRunsButThePortStaysClosed) {
  shortenPortWait();
  m.sim.SetEhrApiNoListen(true);
  m.InstallAPIServiceExe(m.exe);
  m.WriteConfig(m.econConfig);
  auto st = RepairOpenDentalAPIService(log.logger());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "timed out waiting for localhost:30223 to start listening");
  EXPECT_GT(m.sim.ServicePid("OpenDentalAPIService"), 0) << "the start itself counted as success";
  EXPECT_EQ(readFile(m.ownConfig), noted(testsupport::EHRMachine::DefaultConfig())) << "the config stays";
}

// On a German Windows sc.exe prints "FEHLER" where English prints "FAILED"; the repair decides on
// its exit codes: a missing service (1060) is created, and one that already runs (1056) counts as
// started.
TEST_F(Repair, GermanWindowsIsReadByTheExitCodes) {
  m.sim.SetLanguage("de");
  m.InstallAPIServiceExe(m.exe);
  m.WriteConfig(m.econConfig);
  auto st = RepairOpenDentalAPIService(log.logger());
  ASSERT_TRUE(st) << st.error().message() << "\n" << log.Text();
  EXPECT_TRUE(IsTCPPortListening(kStableAPIPort));
  EXPECT_NE(log.Text().find("[INFO] [SC] CreateService ERFOLG"), std::string::npos) << log.Text();

  // Running, but its port does not open (yet): the start is a success, the wait for the port is not.
  ASSERT_EQ(m.sim.Sc({"stop", "OpenDentalAPIService"})->exitCode, 0);
  shortenPortWait();
  m.sim.SetEhrApiNoListen(true);
  m.sim.StartService("OpenDentalAPIService");
  testsupport::LogCapture again;
  st = RepairOpenDentalAPIService(again.logger());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "timed out waiting for localhost:30223 to start listening");
  EXPECT_NE(again.Text().find("[SC] StartService FEHLER 1056:"), std::string::npos) << again.Text();
  EXPECT_NE(again.Text().find("[INFO] OpenDentalAPIService service is already running\n"), std::string::npos)
      << again.Text();
}

TEST_F(Repair, FailureAfterTheConfigStepKeepsTheConfig) {
  m.InstallAPIServiceExe(m.exe);
  m.WriteConfig(m.econConfig);
  m.sim.InjectFailure("sc.exe", "start", "OpenDentalAPIService", 1053, std::nullopt, 1);
  auto st = RepairOpenDentalAPIService(log.logger());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sc.exe failed: exit status 29");
  EXPECT_EQ(readFile(m.ownConfig), noted(testsupport::EHRMachine::DefaultConfig()));
  EXPECT_TRUE(m.sim.Service("OpenDentalAPIService")) << "the created service stays for the next attempt";

  // The next repair neither copies nor annotates again, and does not re-create the service.
  testsupport::LogCapture second;
  st = RepairOpenDentalAPIService(second.logger());
  ASSERT_TRUE(st) << st.error().message();
  for (const std::string& line : second.Messages("INFO")) {
    EXPECT_EQ(line.find("copied"), std::string::npos) << line;
    EXPECT_EQ(line.find("added DentalOffice"), std::string::npos) << line;
    EXPECT_EQ(line.find("creating"), std::string::npos) << line;
  }
}

TEST_F(Repair, Failures) {
  const struct {
    const char* name;
    std::function<void(testsupport::EHRMachine&)> setup;
    std::string want;
  } cases[] = {
      {"no executable", [](testsupport::EHRMachine& m) { m.WriteConfig(m.econConfig); },
       "OpenDentalAPIService.exe was not found on this server"},
      {"no config anywhere", [](testsupport::EHRMachine& m) { m.InstallAPIServiceExe(m.exe); },
       "OpenDentalWebConfig.xml was not found for OpenDentalAPIService"},
      {"config without the closing tag",
       [](testsupport::EHRMachine& m) {
         m.InstallAPIServiceExe(m.exe);
         m.WriteConfig(m.ownConfig, "<c><databasetype>MySql</databasetype></c>");
       },
       "OpenDentalWebConfig.xml is missing </DatabaseType>"},
      {"the service cannot be created",
       [](testsupport::EHRMachine& m) {
         m.InstallAPIServiceExe(m.exe);
         m.WriteConfig(m.econConfig);
         m.sim.InjectFailure("sc.exe", "create", "OpenDentalAPIService", 5);
       },
       "sc.exe failed: exit status 5"},
      {"a disabled service is not re-enabled",
       [](testsupport::EHRMachine& m) {
         m.InstallAPIServiceExe(m.exe);
         m.WriteConfig(m.econConfig);
         m.sim.RegisterService("OpenDentalAPIService", "\"" + m.exe + "\"", "disabled");
       },
       "sc.exe failed: exit status 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EHRMachine machine;
    c.setup(machine);
    testsupport::LogCapture caseLog;
    auto st = RepairOpenDentalAPIService(caseLog.logger());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// The EHR's API service runs as the system: a program where someone other than the administrators
// could have put it, or could change it or what is beside it, is refused before `sc create`, and
// nothing is registered. (The Linux twin of "writable by Users": another owner, or write for group
// or others; a folder above that only lets others add entries of their own, as /tmp does, is fine.)
TEST_F(Repair, RefusesAProgramThatUsersCouldHavePlanted) {
  constexpr uid_t kStranger = 65534;
  const struct {
    const char* name;
    std::function<void(testsupport::EHRMachine&)> change;
    std::function<std::string(testsupport::EHRMachine&)> why;
  } cases[] = {
      {"the program is writable by others",
       [](testsupport::EHRMachine& m) { fs::permissions(m.exe, fs::perms::others_write, fs::perm_options::add); },
       [](testsupport::EHRMachine& m) { return m.exe + " can be changed by users other than its owner"; }},
      {"its folder lets others add a library beside it",
       [](testsupport::EHRMachine& m) {
         fs::permissions(fs::path(m.exe).parent_path(), fs::perms::group_write, fs::perm_options::add);
       },
       [](testsupport::EHRMachine& m) {
         return fs::path(m.exe).parent_path().string() + " can be changed by users other than its owner";
       }},
      {"its folder, even with the sticky bit",
       [](testsupport::EHRMachine& m) {
         fs::permissions(fs::path(m.exe).parent_path(), fs::perms::others_all | fs::perms::sticky_bit,
                         fs::perm_options::add);
       },
       [](testsupport::EHRMachine& m) {
         return fs::path(m.exe).parent_path().string() + " can be changed by users other than its owner";
       }},
      {"a folder above it is writable by others", [](testsupport::EHRMachine& m) {
         fs::permissions(m.program, fs::perms::others_write, fs::perm_options::add);
       },
       [](testsupport::EHRMachine& m) { return m.program + " can be changed by users other than its owner"; }},
      {"the program belongs to another user",
       [](testsupport::EHRMachine& m) { ASSERT_EQ(::chown(m.exe.c_str(), kStranger, kStranger), 0); },
       [](testsupport::EHRMachine& m) { return m.exe + ": it is owned by uid 65534"; }},
      {"a folder above it belongs to another user",
       [](testsupport::EHRMachine& m) { ASSERT_EQ(::chown(m.program.c_str(), kStranger, kStranger), 0); },
       [](testsupport::EHRMachine& m) { return m.program + ": it is owned by uid 65534"; }},
      {"the program is a link",
       [](testsupport::EHRMachine& m) {
         const std::string real = m.program + "/real.exe";
         fs::rename(m.exe, real);
         fs::create_symlink(real, m.exe);
       },
       [](testsupport::EHRMachine& m) { return m.exe + " is a link"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() != 0 && std::string(c.name).find("another user") != std::string::npos) continue;
    testsupport::EHRMachine machine;
    machine.InstallAPIServiceExe(machine.exe);
    machine.WriteConfig(machine.econConfig);
    c.change(machine);
    testsupport::LogCapture caseLog;
    auto st = RepairOpenDentalAPIService(caseLog.logger());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "refusing to register " + machine.exe + " as the OpenDentalAPIService service: " +
                                        c.why(machine));
    EXPECT_FALSE(machine.sim.Service("OpenDentalAPIService")) << "it was registered";
  }

  // The same tree as the administrators left it is registered (the other tests' trees are all so).
  testsupport::EHRMachine machine;
  machine.InstallAPIServiceExe(machine.exe);
  machine.WriteConfig(machine.econConfig);
  EXPECT_TRUE(CheckAdminOnlyPath(machine.exe)) << CheckAdminOnlyPath(machine.exe).error().message();
}

TEST_F(Repair, OverlappingRepairsRunOneAfterTheOther) {
  // Unserialised, both would find the service missing and the second creation would fail.
  m.InstallAPIServiceExe(m.exe);
  m.WriteConfig(m.econConfig);
  testsupport::LogCapture otherLog;
  Status first, second;
  {
    std::jthread a([&] { first = RepairOpenDentalAPIService(log.logger()); });
    std::jthread b([&] { second = RepairOpenDentalAPIService(otherLog.logger()); });
  }
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  int creations = 0, copies = 0;
  for (const auto* l : {&log, &otherLog}) {
    for (const std::string& line : l->Messages("INFO")) {
      creations += line == "creating OpenDentalAPIService Windows service";
      copies += line.rfind("copied OpenDental config from ", 0) == 0;
    }
  }
  EXPECT_EQ(creations, 1);
  EXPECT_EQ(copies, 1);
}

}  // namespace
