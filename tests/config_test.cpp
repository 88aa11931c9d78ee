#include "internal/connector/config.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/tempdir.h"

namespace connector {
namespace {

namespace fs = std::filesystem;

// Files and folders get exactly the modes we ask for.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  std::string configPath() const { return dir.path() + "/config/agent.json"; }
  void writeConfig(const std::string& text) {
    fs::create_directories(dir.path() + "/config");
    std::ofstream(configPath(), std::ios::binary) << text;
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  testsupport::TempDir dir;
  mode_t oldMask_ = 0;
};

AgentConfig fullRecord() {
  AgentConfig c;
  c.ConfigVersion = 7;
  c.Code = "ABCD-1234";
  c.OrganizationID = "org_42";
  c.PracticeName = "Dr. Müller & Söhne <Zahnärzte> \"Mitte\"";
  c.APIBase = "https://api.example.test";
  c.ManagementToken = "tok\\en/with\tescapes";
  c.ManagementPort = 9191;
  c.TunnelHostname = "p42.tunnel.example";
  c.TargetPort = 30222;
  c.InstallRoot = "/elsewhere";
  c.BinaryPath = "C:\\ProgramData\\ElvoDental Connect\\bin\\elvoconnect.exe";
  c.ImagesRoot = "\\\\srv\\share\\<images>";
  return c;
}

TEST_F(ConfigTest, SaveWritesTheExactFileFormat) {
  AgentConfig c = fullRecord();
  ASSERT_TRUE(SaveAgentConfig(dir.path(), &c));
  const std::string expected =
      "{\n"
      "  \"configVersion\": 1,\n"
      "  \"code\": \"ABCD-1234\",\n"
      "  \"organizationId\": \"org_42\",\n"
      "  \"practiceName\": \"Dr. Müller \\u0026 Söhne \\u003cZahnärzte\\u003e \\\"Mitte\\\"\",\n"
      "  \"apiBase\": \"https://api.example.test\",\n"
      "  \"managementToken\": \"tok\\\\en/with\\tescapes\",\n"
      "  \"managementPort\": 9191,\n"
      "  \"tunnelHostname\": \"p42.tunnel.example\",\n"
      "  \"targetPort\": 30222,\n"
      "  \"installRoot\": \"" + dir.path() + "\",\n"
      "  \"binaryPath\": \"C:\\\\ProgramData\\\\ElvoDental Connect\\\\bin\\\\elvoconnect.exe\",\n"
      "  \"imagesRoot\": \"\\\\\\\\srv\\\\share\\\\\\u003cimages\\u003e\"\n"
      "}\n";
  EXPECT_EQ(testsupport::ReadWholeFile(configPath()), expected);
  // The record itself now carries what was written.
  EXPECT_EQ(c.ConfigVersion, 1);
  EXPECT_EQ(c.InstallRoot, dir.path());
  // Owner-only file in a 0755 folder; no temporary file left.
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(modeOf(dir.path() + "/config"), 0755u);
  EXPECT_FALSE(fs::exists(configPath() + ".tmp"));
  // And it loads back as saved.
  auto loaded = LoadAgentConfig(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, c);
}

TEST_F(ConfigTest, EmptyValuesAreWrittenExceptImagesRoot) {
  AgentConfig c;
  ASSERT_TRUE(SaveAgentConfig(dir.path(), &c));
  EXPECT_EQ(testsupport::ReadWholeFile(configPath()),
            "{\n"
            "  \"configVersion\": 1,\n"
            "  \"code\": \"\",\n"
            "  \"organizationId\": \"\",\n"
            "  \"practiceName\": \"\",\n"
            "  \"apiBase\": \"\",\n"
            "  \"managementToken\": \"\",\n"
            "  \"managementPort\": 0,\n"
            "  \"tunnelHostname\": \"\",\n"
            "  \"targetPort\": 0,\n"
            "  \"installRoot\": \"" + dir.path() + "\",\n"
            "  \"binaryPath\": \"\"\n"
            "}\n");
}

TEST_F(ConfigTest, SaveWithoutRecordFailsAndCreatesNothing) {
  const auto st = SaveAgentConfig(dir.path() + "/root", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent config is required");
  EXPECT_FALSE(fs::exists(dir.path() + "/root"));
}

TEST_F(ConfigTest, FailedSaveLeavesThePreviousFileIntact) {
  AgentConfig first = fullRecord();
  ASSERT_TRUE(SaveAgentConfig(dir.path(), &first));
  const std::string before = testsupport::ReadWholeFile(configPath());

  // The temporary file cannot be created: a folder stands in its way.
  fs::create_directory(configPath() + ".tmp");
  AgentConfig second = fullRecord();
  second.ImagesRoot = "D:\\Other";
  const auto st = SaveAgentConfig(dir.path(), &second);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("agent.json.tmp"), std::string::npos) << st.error().message();
  EXPECT_EQ(testsupport::ReadWholeFile(configPath()), before);

  // A stale temporary file is simply overwritten by the next save.
  fs::remove(configPath() + ".tmp");
  std::ofstream(configPath() + ".tmp") << "stale garbage that is longer than nothing";
  ASSERT_TRUE(SaveAgentConfig(dir.path(), &second));
  auto loaded = LoadAgentConfig(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ImagesRoot, "D:\\Other");
}

TEST_F(ConfigTest, LoadCompletesMissingValues) {
  const struct {
    const char* name;
    std::string json;
    int managementPort;
    int targetPort;
    bool rootFromFile;
  } cases[] = {
      {"keys missing", R"({"organizationId":"o","apiBase":"a","managementToken":"t"})", 9090, 30223, false},
      {"zero", R"({"organizationId":"o","apiBase":"a","managementToken":"t","managementPort":0,"targetPort":0})",
       9090, 30223, false},
      {"negative", R"({"organizationId":"o","apiBase":"a","managementToken":"t","managementPort":-5,"targetPort":-1})",
       9090, 30223, false},
      {"null values", R"({"organizationId":"o","apiBase":"a","managementToken":"t","managementPort":null,"installRoot":null})",
       9090, 30223, false},
      {"given", R"({"organizationId":"o","apiBase":"a","managementToken":"t","managementPort":8000,"targetPort":30222,"installRoot":"X:\\r"})",
       8000, 30222, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.json);
    auto cfg = LoadAgentConfig(dir.path());
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->ManagementPort, c.managementPort);
    EXPECT_EQ(cfg->TargetPort, c.targetPort);
    EXPECT_EQ(cfg->InstallRoot, c.rootFromFile ? "X:\\r" : dir.path());
    EXPECT_EQ(cfg->ImagesRoot, "");
  }
}

TEST_F(ConfigTest, LoadReadsKeysWithoutRegardToCaseAndKeepsValuesAsRead) {
  writeConfig(R"({"ORGANIZATIONID":" o ","ApiBase":" https://a/ ","MANAGEMENTTOKEN":"t",)"
              R"("managementport":7000,"IMAGESROOT":" D:\\x ","unknown":{"deep":[1,2]},"code":"c1",)"
              R"("code":"c2","configVersion":99})");
  auto cfg = LoadAgentConfig(dir.path());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->OrganizationID, " o ");
  EXPECT_EQ(cfg->APIBase, " https://a/ ");
  EXPECT_EQ(cfg->ManagementToken, "t");
  EXPECT_EQ(cfg->ManagementPort, 7000);
  EXPECT_EQ(cfg->ImagesRoot, " D:\\x ");
  EXPECT_EQ(cfg->Code, "c2");  // the later member wins
  EXPECT_EQ(cfg->ConfigVersion, 99);
}

TEST_F(ConfigTest, ValidationOrderAndMessages) {
  const struct {
    std::string json;
    const char* error;  // nullptr: loads
  } cases[] = {
      {R"({"organizationId":"   ","apiBase":"a","managementToken":"t"})", nullptr},
      {R"({})", "agent config is missing organizationId"},
      {R"(null)", "agent config is missing organizationId"},
      {R"({"organizationId":"","apiBase":"","managementToken":""})", "agent config is missing organizationId"},
      {R"({"organizationId":"o","apiBase":"   ","managementToken":""})", "agent config is missing apiBase"},
      {R"({"organizationId":"o","apiBase":"\t\n","managementToken":"t"})", "agent config is missing apiBase"},
      {R"({"organizationId":"o","apiBase":"a","managementToken":"   "})", "agent config is missing managementToken"},
      {R"({"organizationId":"o","apiBase":"a"})", "agent config is missing managementToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeConfig(c.json);
    auto cfg = LoadAgentConfig(dir.path());
    if (c.error == nullptr) {
      EXPECT_TRUE(cfg) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

TEST_F(ConfigTest, BadDocumentsFailWithTheDecodersMessage) {
  const struct {
    std::string json;
    const char* mentions;  // a part of the message that names the problem
  } cases[] = {
      {R"({"organizationId":5,"apiBase":"a","managementToken":"t"})", "organizationId"},
      {R"({"organizationId":"o","apiBase":"a","managementToken":"t","managementPort":"9090"})", "managementPort"},
      {R"({"organizationId":"o","apiBase":"a","managementToken":"t","managementPort":90.5})", "managementPort"},
      {R"({"organizationId":"o","apiBase":"a","managementToken":"t","targetPort":99999999999})", "targetPort"},
      {R"({"organizationId":"o","apiBase":"a","managementToken":true})", "managementToken"},
      {R"({"organizationId":"o","apiBase":["a"],"managementToken":"t"})", "apiBase"},
      {R"([])", "array"},
      {R"("text")", "string"},
      {R"(42)", "number"},
      {"", "parse error"},
      {"{", "parse error"},
      {R"({"organizationId":"o",})", "parse error"},
      {R"({"organizationId":"o"} {"x":1})", "parse error"},
      {"\xff\xfe{}", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeConfig(c.json);
    auto cfg = LoadAgentConfig(dir.path());
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().message().find(c.mentions), std::string::npos) << cfg.error().message();
  }
}

// Every prefix of a valid file (a file cut short by a crash or a full disk) gives an error, never
// a crash or a half-filled record.
TEST_F(ConfigTest, TruncatedFilesNeverLoad) {
  AgentConfig c = fullRecord();
  ASSERT_TRUE(SaveAgentConfig(dir.path(), &c));
  const std::string whole = testsupport::ReadWholeFile(configPath());
  // The final line feed is optional.
  for (size_t n = 0; n + 1 < whole.size(); ++n) {
    writeConfig(whole.substr(0, n));
    auto cfg = LoadAgentConfig(dir.path());
    ASSERT_FALSE(cfg) << "prefix of " << n << " bytes loaded";
    ASSERT_FALSE(cfg.error().message().empty());
    // The parser's message never quotes the file, so no part of the token shows in it.
    EXPECT_EQ(cfg.error().message().find("tok"), std::string::npos) << cfg.error().message();
    EXPECT_EQ(cfg.error().message().find("with"), std::string::npos) << cfg.error().message();
  }
}

TEST_F(ConfigTest, MissingFileIsReturnedUnchanged) {
  auto cfg = LoadAgentConfig(dir.path());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "open " + configPath() + ": no such file or directory");
  EXPECT_TRUE(cfg.error().Is(ErrorKind::NotFound));
}

// A leftover at the temporary name never shapes the new file: not a stale file's wider mode, and
// not a link planted there (which would have the token written to the link's target and left
// agent.json a link).
TEST_F(ConfigTest, LeftoverTemporaryFileLendsNeitherModeNorTarget) {
  const std::string tmp = configPath() + ".tmp";
  const std::string elsewhere = dir.path() + "/elsewhere.txt";
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"stale file readable by everyone",
       [&] {
         std::ofstream(tmp) << "stale";
         fs::permissions(tmp, fs::perms(0666));
       }},
      {"link to another file",
       [&] {
         std::ofstream(elsewhere) << "keep me";
         fs::create_symlink(elsewhere, tmp);
       }},
      {"dangling link",
       [&] { fs::create_symlink(dir.path() + "/nothing-here", tmp); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() + "/config");
    fs::remove(elsewhere);
    fs::create_directories(dir.path() + "/config");
    c.plant();
    AgentConfig cfg = fullRecord();
    ASSERT_TRUE(SaveAgentConfig(dir.path(), &cfg));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(configPath())));
    EXPECT_EQ(modeOf(configPath()), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_FALSE(fs::exists(dir.path() + "/nothing-here"));
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(testsupport::ReadWholeFile(elsewhere), "keep me");
    }
    auto loaded = LoadAgentConfig(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->ManagementToken, cfg.ManagementToken);
  }
}

// A process killed at any point of a save leaves the old document or the new one, never a mix or
// an empty file. (A kill does not lose the page cache as a power cut does; the flushes cover that
// part and cannot be observed from here.)
TEST_F(ConfigTest, SaveKilledAtAnyPointLeavesTheOldOrTheNewDocument) {
  AgentConfig a = fullRecord();
  a.PracticeName = std::string(200000, 'a');  // big enough that a write takes several steps
  AgentConfig b = fullRecord();
  b.PracticeName = std::string(150000, 'b');
  b.ManagementToken = "second-token";
  ASSERT_TRUE(SaveAgentConfig(dir.path(), &a));
  a.InstallRoot = b.InstallRoot = dir.path();
  a.ConfigVersion = b.ConfigVersion = 1;

  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        AgentConfig c = (i % 2 == 0) ? b : a;
        (void)SaveAgentConfig(dir.path(), &c);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto loaded = LoadAgentConfig(dir.path());
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message();
    if (!(*loaded == a)) {
      ASSERT_EQ(*loaded, b) << "round " << round << ": a mixed document";
    }
  }
}

// An agent.json saved in an ANSI code page (invalid UTF-8 inside strings) loads the way our
// peers' decoders read it: each bad byte becomes U+FFFD. Bad bytes outside strings still fail.
TEST_F(ConfigTest, InvalidUTF8InsideStringsBecomesTheReplacementCharacter) {
  const std::string base = R"("apiBase":"https://a.test","managementToken":"t")";
  const struct {
    std::string practiceName;  // as written in the file, between the quotes
    std::string want;
  } cases[] = {
      {"Zahnarztpraxis M\xfcller", "Zahnarztpraxis M\xEF\xBF\xBDller"},   // Latin-1 ü
      {"\xe9\xe8", "\xEF\xBF\xBD\xEF\xBF\xBD"},                           // one per byte
      {"caf\xc3", "caf\xEF\xBF\xBD"},                                     // cut sequence
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                           // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},           // surrogate
      {"M\xc3\xbcller", "M\xc3\xbcller"},                                 // valid stays
      {"\\ud800x", "\xEF\xBF\xBDx"},                                      // lone high escape
      {"\\udc00\\ud83d\\ude00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},          // lone low, then a pair
      {"\\ud83d\\u0041", "\xEF\xBF\xBD" "A"},                             // high, then no low
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.practiceName);
    writeConfig(R"({"organizationId":"o","practiceName":")" + c.practiceName + "\"," + base + "}");
    auto cfg = LoadAgentConfig(dir.path());
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->PracticeName, c.want);
  }
  // A key written in an ANSI code page is not one of ours; the document still loads.
  writeConfig("{\"organizationId\":\"o\",\"pr\xe4\":1," + base + "}");
  EXPECT_TRUE(LoadAgentConfig(dir.path()));
  writeConfig("{\"organizationId\":\"o\"," + base + "}\xe9");
  EXPECT_FALSE(LoadAgentConfig(dir.path()));
}

// The socket layer takes a port modulo 65536: 70000 would quietly listen on 4464.
TEST_F(ConfigTest, ManagementPortAboveTheRangeIsRefused) {
  const struct {
    std::string port;
    int want;  // 0: refused
  } cases[] = {
      {"65535", 65535}, {"1", 1}, {"0", 9090}, {"-5", 9090}, {"65536", 0}, {"70000", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    writeConfig(R"({"organizationId":"o","apiBase":"a","managementToken":"t","managementPort":)" +
                c.port + "}");
    auto cfg = LoadAgentConfig(dir.path());
    if (c.want == 0) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), "agent config managementPort " + c.port + " is outside 1-65535");
    } else {
      ASSERT_TRUE(cfg) << cfg.error().message();
      EXPECT_EQ(cfg->ManagementPort, c.want);
    }
  }
}

}  // namespace
}  // namespace connector
