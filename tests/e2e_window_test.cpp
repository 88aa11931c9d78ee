// The setup wizard in its real window, clicked through as an office administrator would: the
// program in GUI mode (WebKitGTK under the test's X display) against the simulated cloud
// (devcloud), a simulated office server (winsim with the EHR's API service) and the MariaDB test
// server as the EHR's database. The test only moves the mouse, clicks and types; it knows which
// screen shows by the colours the wizard paints, keeps a screenshot of every screen under
// <build>/window-screenshots, and checks the outcome on the machine itself.
//
// The program under test is elvoconnect_simoffice: the same sources as elvoconnect, built with
// the simulated cloud (on a fixed loopback port) as its built-in cloud and a launcher of winsim's
// cloudflared.exe as its pinned tunnel client, since nothing in the window may change either.

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.h"
#include "internal/connector/config.h"
#include "internal/connector/fileutil.h"
#include "internal/connector/jsonutil.h"
#include "internal/connector/strings.h"
#include "internal/connector/command.h"
#include "internal/shell/shell.h"
#include "internal/shell/shell_browser_platform.h"
#include "tests/support/child_process.h"
#include "tests/support/ehr_machine.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tests/support/mysql_server.h"
#include "tests/support/tempdir.h"
#include "tests/support/window_driver.h"
#include "tests/support/wizard_screens.h"
#include "tests/support/xdisplay.h"
#include "tools/devcloud/devcloud_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using connector::Json;
using testsupport::Hex;
using testsupport::Picture;
using testsupport::Rect;
using testsupport::RGB;
using testsupport::WindowDriver;
using namespace testsupport::wizard;

namespace {

const std::string kReady = "ELVO-MAPL-9F05C2B4";
const std::string kReadyTyped = "elvo mapl 9f05c2b4";
const std::string kWaiting = "ELVO-WAIT-7C41D2E0";
const std::string kWaitingTyped = "elvo wait 7c41 d2e0";
const std::string kUnknownTyped = "elvo none 0000 0000";
const std::string kPractice = "Bright Smiles Dental";

std::string webConfig(const testsupport::MySQLTestServer& s, const std::string& db) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ConnectionSettings>\r\n  <DatabaseType>MySql</DatabaseType>\r\n"
         "  <DatabaseConnection>Server=" + s.host + ";Port=" + std::to_string(s.port) + ";Database=" + db +
         ";User Id=" + s.user + ";Password=" + s.password + "</DatabaseConnection>\r\n</ConnectionSettings>\r\n";
}

// The recogniser against pictures of every screen the page's own browser tests keep (the same page
// at the window's size): each is taken for the screen it shows, and for no other.
TEST(WizardScreens, TellsEachScreenOfThePageTests) {
  const std::string dir = std::string(ELVO_SOURCE_DIR) + "/build/frontend-screenshots";
  if (!fs::exists(dir + "/05-installing.png")) {
    GTEST_SKIP() << "no pictures of the page's screens in " << dir << " (scripts/test-frontend.sh keeps them)";
  }
  const struct {
    const char* file;
    const char* screen;
  } cases[] = {
      {"01-welcome", "welcome"},
      {"03-code-empty", "code"},
      {"12-code-checking", "code"},
      {"13-code-failed", "code_refused"},
      // The code screen with a valid code and the installing screen look alike from afar: a teal
      // button and a green mark against a bar of teal to green.
      {"04-code-valid", "code_valid"},
      {"05-installing", "installing"},
      {"14-installing-progress", "installing"},
      {"20-close-during-install", "installing"},
      {"06-customer-key-waiting", "customer_key"},
      {"15-customer-key-long-key", "customer_key"},
      {"07-customer-key-confirmed", "customer_key_confirmed"},
      {"08-done", "done"},
      {"16-unprovisioned", "unprovisioned"},
      {"17-error-install", "error"},
      {"18-error-customer-key", "error"},
      {"21-not-connected", "error"},
      {"09-uninstall-confirm", "uninstall_confirm"},
      {"11-uninstalled", "uninstall_done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto picture = Picture::Load(dir + "/" + c.file + ".png");
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(Identify(*picture), c.screen);
    EXPECT_EQ(installing(*picture), std::string(c.screen) == "installing");
    EXPECT_EQ(codeValid(*picture), std::string(c.screen) == "code_valid");
  }
}

class WindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
#if !ELVO_WINDOW_SHELL
    GTEST_SKIP() << "this build has no window shell";
#endif
    bool wizardPage = false;
    for (const auto& a : shell::EmbeddedAssets()) wizardPage = wizardPage || a.path.ends_with(".js");
    if (!wizardPage) GTEST_SKIP() << "this build embeds the placeholder page, not the wizard (frontend/dist is not built)";
    std::string why;
    auto found = testsupport::FindMySQLTestServer(&why);
    if (!found) GTEST_SKIP() << "the MariaDB test server is not running: " << why;
    server = *found;
    db = testsupport::MySQLTestDatabase::Create(server, &why);
    ASSERT_TRUE(db) << why;
    db->Exec("INSERT INTO preference (PrefName, ValueString) VALUES ('RegistrationKey', 'REGKEY-WINDOW-01'),"
             " ('PracticeTitle', 'Bright Smiles Dental Office');"
             "INSERT INTO program (ProgName, Enabled) VALUES ('FHIR', 0)");

    const testsupport::VirtualDisplay& display = testsupport::SharedDisplay();
    ASSERT_TRUE(display.ok()) << display.error();

    // The cloud the program has built in, serving the tunnel client launcher it has pinned.
    devcloud::Scenario sc;
    sc.Seed = 20261216;
    sc.TunnelClient = devcloud::FileDownload{.File = ELVO_SIMOFFICE_TUNNEL_CLIENT};
    managementPort = testsupport::FreeLoopbackPort();
    auto code = [&](const std::string& c, const std::string& status) {
      devcloud::SetupCode s;
      s.Code = c;
      s.PracticeName = kPractice;
      s.TunnelHostname = "bright-smiles.tunnel.example";
      s.CustomerKeyStatus = status;
      s.ValidateOkAfter = 3;  // the office adds the key while the wizard polls
      s.ManagementPort = managementPort;
      return s;
    };
    sc.Codes = {code(kReady, "ready"), code(kWaiting, "unprovisioned")};
    cloud = std::make_unique<devcloud::Server>(sc);
    auto port = cloud->Start("127.0.0.1", ELVO_SIMOFFICE_CLOUD_PORT);
    ASSERT_TRUE(port) << "the simulated cloud's port " << ELVO_SIMOFFICE_CLOUD_PORT
                      << " is taken: " << port.error().message();

    // The office server: Open Dental's API service with its web config, running.
    office = std::make_unique<testsupport::EHRMachine>();
    office->InstallAPIServiceExe(office->exe);
    office->WriteConfig(office->ownConfig, webConfig(server, db->name()));
    office->sim.RegisterService("OpenDentalAPIService", "\"" + office->exe + "\"");
    startEHR();

    programData = dir.Join("ProgramData");
    root = programData + "/ElvoDental Connect";
    shots = std::string(ELVO_BINARY_DIR) + "/window-screenshots";
    mailLog = dir.Join("mail-handler.log");
    fakeMailHandler();
    fs::create_directories(shots);
  }

  // A program that failed a test is killed, and cannot end its browser; a browser window held by a
  // question of its own would stay on the display and be taken for the next test's window.
  void TearDown() override {
    if (!browserShell) return;
    window.reset();
    const std::string mark = "TMPDIR=" + dir.Join("tmp");
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path().string() + "/environ", std::ios::binary);
      const std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const auto& var : connector::Split(environ, '\0')) {
        if (var == mark) {
          ::kill(std::stoi(name), SIGKILL);
          break;
        }
      }
    }
  }

  void startEHR() {
    office->sim.StartService("OpenDentalAPIService");
    ASSERT_TRUE(testsupport::Eventually([] { return connector::IsTCPPortListening(connector::kStableAPIPort); }));
  }

  // Stops the EHR's API service and takes its program away, so that no repair can bring it back.
  void breakEHR() {
    ASSERT_TRUE(office->sim.Sc({"stop", "OpenDentalAPIService"}));
    fs::rename(office->exe, office->exe + ".away");
    ASSERT_TRUE(testsupport::Eventually([] { return !connector::IsTCPPortListening(connector::kStableAPIPort); }));
  }
  void repairEHR() {
    fs::rename(office->exe + ".away", office->exe);
    startEHR();
  }

  // A desktop whose default mail handler only writes down the links it is handed.
  void fakeMailHandler() {
    const std::string handler = dir.Join("mail-handler.sh");
    ASSERT_TRUE(connector::WriteFile(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + mailLog + "'\n", 0755));
    fs::create_directories(dir.Join("xdg-data/applications"));
    fs::create_directories(dir.Join("xdg-config"));
    ASSERT_TRUE(connector::WriteFile(dir.Join("xdg-data/applications/elvo-test-mail.desktop"),
                                     "[Desktop Entry]\nType=Application\nName=Test mail\nExec=" + handler +
                                         " %u\nMimeType=x-scheme-handler/mailto;\nNoDisplay=true\n",
                                     0644));
    ASSERT_TRUE(connector::WriteFile(dir.Join("xdg-config/mimeapps.list"),
                                     "[Default Applications]\nx-scheme-handler/mailto=elvo-test-mail.desktop\n", 0644));
  }

  // The program without arguments: the setup window, on our display, in the simulated office.
  WindowDriver openWindow() {
    for (int attempt = 1;; ++attempt) {
      startProgram();
      // A loaded machine's X server has been seen to refuse a new client now and then; the program
      // then ends at once with "no display is available", and is started once more.
      if (attempt < 2 && window->Wait(1s).has_value() && window->Stderr().find("no display is available") != std::string::npos) {
        std::printf("note: the window could not reach the display; starting it again\n");
        continue;
      }
      break;
    }
    auto found = WindowDriver::Find("ElvoDental Connect", 30s);
    if (!found) {
      ADD_FAILURE() << "the window did not appear; its output: " << window->Stdout() << window->Stderr();
      return WindowDriver{};
    }
    return *found;
  }

  void startProgram() {
    std::vector<std::pair<std::string, std::string>> env = {
        {"PROGRAMDATA", programData}, {"XDG_DATA_HOME", dir.Join("xdg-data")}, {"XDG_CONFIG_HOME", dir.Join("xdg-config")}};
    if (browserShell) {
      env.emplace_back("ELVO_SHELL", "browser");
      // The browser's throw-away profile, where the test cleans up after a program it killed.
      fs::create_directories(dir.Join("tmp"));
      env.emplace_back("TMPDIR", dir.Join("tmp"));
    }
    window = testsupport::ChildProcess::Start({ELVO_SIMOFFICE_EXE}, dir.path(), env);
  }

  // The window the Windows program shows: the system browser in app mode instead of WebKitGTK.
  void useBrowserShell() {
    auto found = shell::browser::FindBrowser();
    if (!found) GTEST_SKIP() << found.error().message() << " (scripts/install-deps.sh installs it)";
    browserShell = true;
  }

  // Waits for a screen, keeping its picture as <shots>/<name>.png.
  Picture expectScreen(const WindowDriver& w, const std::function<bool(const Picture&)>& shows, const std::string& name,
                       std::chrono::milliseconds timeout = 20s, int looks = 2) {
    const std::string path = shots + "/" + name + ".png";
    auto picture = w.WaitFor(shows, path, timeout, looks);
    if (!picture) {
      ADD_FAILURE() << "the screen \"" << name << "\" did not show; last look: " << path;
      throw std::runtime_error("screen missing");  // no point clicking on: ends the test here
    }
    return *picture;
  }

  // The window closes by its own Close button; the program ends with code 0.
  void expectWindowClosed() {
    auto code = window->Wait(20s);
    ASSERT_TRUE(code.has_value()) << "the window did not close";
    EXPECT_EQ(*code, 0) << window->Stderr();
  }

  std::vector<std::string> resolvedCodes() const {
    std::vector<std::string> out;
    for (const auto& r : cloud->RequestsTo("/api/resolve")) out.push_back(Json::parse(r.Body).value("code", ""));
    return out;
  }

  testsupport::MySQLTestServer server;
  std::unique_ptr<testsupport::MySQLTestDatabase> db;
  std::unique_ptr<devcloud::Server> cloud;
  std::unique_ptr<testsupport::EHRMachine> office;
  std::unique_ptr<testsupport::ChildProcess> window;
  testsupport::TempDir dir;
  std::string programData, root, shots, mailLog;
  int managementPort = 0;
  bool browserShell = false;

  void unprovisionedPracticeFlow(const std::string& shotPrefix);
  void closingDuringTheInstallFlow(const std::string& shotPrefix);
};

TEST_F(WindowE2E, UnprovisionedPracticeStopsBeforeTheMachineChanges) { unprovisionedPracticeFlow("unprovisioned"); }

TEST_F(WindowE2E, UnprovisionedPracticeStopsBeforeTheMachineChangesInTheBrowserWindow) {
  useBrowserShell();
  if (IsSkipped()) return;
  unprovisionedPracticeFlow("browser-unprovisioned");
}

void WindowE2E::unprovisionedPracticeFlow(const std::string& shotPrefix) {
  try {
    WindowDriver w = openWindow();
    ASSERT_FALSE(w.id().empty());
    Picture p = expectScreen(w, welcome, shotPrefix + "-01-welcome");
    w.Click(p.Blocks(kTeal, 300, 30).front());  // Get Started

    expectScreen(w, codeEntry, shotPrefix + "-02-code");
    // A code the cloud does not know: the check fails on the code screen.
    w.Type(kUnknownTyped);
    w.Key("Return");
    expectScreen(w, codeRefused, shotPrefix + "-03-code-refused");
    // Typed again in lower case with spaces; the page sends it in upper case with dashes.
    w.Key("ctrl+a");
    w.Key("BackSpace");
    w.Type(kWaitingTyped);
    w.Key("Return");
    expectScreen(w, codeValid, shotPrefix + "-04-code-valid");
    w.Key("Return");  // Enter once valid: on to the install

    p = expectScreen(w, unprovisioned, shotPrefix + "-05-almost-ready");
    EXPECT_EQ(resolvedCodes(), (std::vector<std::string>{"ELVO-NONE-00000000", kWaiting, kWaiting}));
    // Nothing on the machine: no service, no configuration, no activation.
    EXPECT_FALSE(office->sim.Service("ElvoDentalConnect").has_value());
    EXPECT_FALSE(office->sim.Service("cloudflared").has_value());
    EXPECT_FALSE(fs::exists(root + "/config/agent.json"));
    EXPECT_TRUE(cloud->RequestsTo("/api/activated").empty());

    // "Email Support" hands the support link to the desktop's mail handler.
    const Rect email = primaryButtons(p).back();
    w.Click(email);
    const std::string wantLink =
        std::string("mailto:") + connector::build::kSupportEmail + "?subject=ElvoDental%20Connect%20Support";
    EXPECT_TRUE(testsupport::Eventually([&] { return connector::ReadFile(mailLog).value_or("") == wantLink + "\n"; }))
        << "the mail handler received: " << connector::ReadFile(mailLog).value_or("(nothing)");

    // "Close" is the secondary button beside it.
    const Rect close = secondaryLeftOf(p, email);
    ASSERT_FALSE(close.empty());
    w.Click(close);
    expectWindowClosed();
  } catch (const std::runtime_error&) {
  }
}

// The browser window and the program live and end together: the window closed by the user ends
// the program, and a program that dies takes its window with it (the page notices its bridge gone).
TEST_F(WindowE2E, BrowserWindowAndProgramEndTogether) {
  useBrowserShell();
  if (IsSkipped()) return;
  try {
    WindowDriver w = openWindow();
    ASSERT_FALSE(w.id().empty());
    expectScreen(w, welcome, "browser-lifetime-01-welcome");
    w.Key("ctrl+w");  // the browser's own way to close a window
    expectWindowClosed();

    WindowDriver again = openWindow();
    ASSERT_FALSE(again.id().empty());
    expectScreen(again, welcome, "browser-lifetime-02-welcome");
    window->Signal(SIGKILL);
    (void)window->Wait(10s);
    EXPECT_TRUE(testsupport::Eventually([&] { return !again.Exists(); }, 20s))
        << "the window outlived its program";
  } catch (const std::runtime_error&) {
  }
}

// Closing the window in the middle of the install: the window asks first (Escape keeps it); closed
// anyway, it goes at once, and the program goes on until the install has finished, says so in its
// log and ends with 0, the office connected. The GTK window asks in a dialog of the program's; the
// browser asks in its own words, and the page says beside it what closing means.
TEST_F(WindowE2E, ClosingDuringTheInstallAsksFirstThenTheInstallFinishesBeforeTheProgramEnds) {
  closingDuringTheInstallFlow("close");
}

TEST_F(WindowE2E, ClosingDuringTheInstallAsksFirstThenTheInstallFinishesBeforeTheProgramEndsInTheBrowserWindow) {
  useBrowserShell();
  if (IsSkipped()) return;
  closingDuringTheInstallFlow("browser-close");
}

void WindowE2E::closingDuringTheInstallFlow(const std::string& shotPrefix) {
  try {
    // The cloud takes its time over the activation, so that the install is surely still running
    // while the window is closed (it answers well within the program's 30 s limit).
    devcloud::Fault slow;
    slow.DelayMs = 25'000;
    slow.Times = 1;
    cloud->SetFault("/api/activated", slow);

    WindowDriver w = openWindow();
    ASSERT_FALSE(w.id().empty());
    // By keyboard this time: Get Started has the focus when the window opens.
    expectScreen(w, welcome, shotPrefix + "-01-welcome");
    w.Key("Return");
    expectScreen(w, codeEntry, shotPrefix + "-02-code");
    w.Type(kReadyTyped);
    w.Key("Return");
    expectScreen(w, codeValid, shotPrefix + "-03-code-valid");
    w.Key("Return");
    expectScreen(w, installing, shotPrefix + "-04-installing", 30s, 1);
    ASSERT_TRUE(testsupport::Eventually([&] { return !cloud->RequestsTo("/api/activated").empty(); }, 60s))
        << "the install never reached its activation";

    // The first close: the question, and Escape keeps the window.
    ASSERT_TRUE(w.AskToClose());
    if (browserShell) {
      // The browser's own question over the page; kept, the page says what closing would mean.
      expectScreen(w, browserQuestion, shotPrefix + "-05-question");
      w.Key("Escape");
      expectScreen(w, [](const Picture& q) { return closeNotice(q) && installing(q); }, shotPrefix + "-05-notice");
    } else {
      auto question = w.FindOther("ElvoDental Connect", 20s);
      ASSERT_TRUE(question.has_value()) << "closing during the install did not ask first";
      ASSERT_TRUE(question->Shoot(shots + "/" + shotPrefix + "-05-question.png"));
      question->Key("Escape");
      ASSERT_TRUE(testsupport::Eventually([&] { return !question->Exists(); }));
    }
    EXPECT_TRUE(w.Exists());
    expectScreen(w, installing, shotPrefix + "-06-still-installing", 10s, 1);

    // The second close: closed anyway (the browser's Leave is its default answer; the program's
    // "Close Anyway" is beside its default).
    ASSERT_TRUE(w.AskToClose());
    if (browserShell) {
      expectScreen(w, browserQuestion, shotPrefix + "-07-question-again");
      w.Key("Return");
    } else {
      auto again = w.FindOther("ElvoDental Connect", 20s);
      ASSERT_TRUE(again.has_value());
      again->Key("shift+Tab");
      again->Key("Return");
    }
    ASSERT_TRUE(testsupport::Eventually([&] { return !w.Exists(); }, 20s)) << "the window stayed";
    EXPECT_TRUE(window->Running()) << "the program ended before its install";
    EXPECT_FALSE(office->sim.Service("ElvoDentalConnect").has_value()) << "the install was already done";

    auto code = window->Wait(120s);
    ASSERT_TRUE(code.has_value()) << "the program did not end after its install";
    EXPECT_EQ(*code, 0) << window->Stderr();
    // The install is complete: the background service runs and the configuration is written.
    EXPECT_GT(office->sim.ServicePid("ElvoDentalConnect"), 0);
    EXPECT_TRUE(fs::exists(root + "/config/agent.json"));
    const std::string out = window->Stdout();
    const auto warned = out.find(
        "[WARN] the setup window was closed while the install was running; the program ends once it has finished or "
        "rolled back");
    const auto finished = out.find("[INFO] the install finished after the setup window was closed");
    ASSERT_NE(warned, std::string::npos) << out;
    ASSERT_NE(finished, std::string::npos) << out;
    EXPECT_LT(warned, finished);
  } catch (const std::runtime_error&) {
  }
}

TEST_F(WindowE2E, InstallFailsThenTryAgainCompletesThenUninstall) {
  try {
    // ---- the first window: the install ----
    breakEHR();
    WindowDriver w = openWindow();
    ASSERT_FALSE(w.id().empty());
    Picture p = expectScreen(w, welcome, "install-01-welcome");
    w.Click(p.Blocks(kTeal, 300, 30).front());
    expectScreen(w, codeEntry, "install-02-code");
    w.Type(kReadyTyped);
    w.Key("Return");
    p = expectScreen(w, codeValid, "install-03-code-valid");
    w.Click(primaryButtons(p).back());  // Continue

    // The EHR is not running: the install stops with the translated error.
    p = expectScreen(w, errorCanRetry, "install-04-error-ehr-not-running", 60s);
    EXPECT_FALSE(office->sim.Service("ElvoDentalConnect").has_value());

    // The office starts its EHR; Try Again runs a whole new install.
    repairEHR();
    w.Click(p.Blocks(kTeal, 300, 30).front());
    expectScreen(w, installing, "install-05-installing", 30s, 1);  // a few seconds only
    expectScreen(w, keyWaiting, "install-06-customer-key", 90s);
    // The confirmation shows for 800 ms before "done"; a busy machine may look too late for it, so
    // its picture is kept when caught, and "done" is what must follow.
    const Picture confirmed = expectScreen(
        w, [](const Picture& q) { return keyConfirmed(q) || done(q); }, "install-07-customer-key-confirmed", 60s, 1);
    if (!keyConfirmed(confirmed)) {
      fs::remove(shots + "/install-07-customer-key-confirmed.png");
      std::printf("note: the key confirmation passed between two looks; no picture of it this time\n");
    }
    p = expectScreen(w, done, "install-08-done", 10s);

    // What the window sent the cloud, and what the install left on the machine.
    EXPECT_EQ(resolvedCodes(), (std::vector<std::string>{kReady, kReady}));
    const auto c = *cloud->Code(kReady);
    auto agent = connector::ReadFile(root + "/config/agent.json");
    ASSERT_TRUE(agent) << "agent.json is missing";
    auto cfg = connector::ParseJSON(*agent);
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)["code"], kReady);
    EXPECT_EQ((*cfg)["practiceName"], kPractice);
    EXPECT_EQ((*cfg)["apiBase"], "http://127.0.0.1:" + std::to_string(ELVO_SIMOFFICE_CLOUD_PORT));
    EXPECT_EQ((*cfg)["managementPort"], managementPort);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/config/agent.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto daemon = office->sim.Service("ElvoDentalConnect");
    ASSERT_TRUE(daemon.has_value());
    EXPECT_EQ((*daemon)["binPath"], "\"" + root + "/bin/elvoconnect.exe\" daemon --install-root \"" + root +
                                        "\" --api-base \"http://127.0.0.1:" +
                                        std::to_string(ELVO_SIMOFFICE_CLOUD_PORT) + "\"");
    EXPECT_GT(office->sim.ServicePid("ElvoDentalConnect"), 0);
    EXPECT_GT(office->sim.ServicePid("cloudflared"), 0);
    ASSERT_TRUE(testsupport::Eventually([&] { return !cloud->HeartbeatBodies().empty(); }, 30s))
        << "the installed daemon sent no heartbeat";
    auto beat = connector::ParseJSON(cloud->HeartbeatBodies().front());
    ASSERT_TRUE(beat);
    EXPECT_EQ((*beat)["orgId"], c.OrganizationID);
    EXPECT_EQ((*beat)["managementPort"], managementPort);
    // The customer key was checked until the cloud confirmed it.
    int checks = 0;
    for (const auto& r : cloud->RequestsTo("/api/opendental/customer-key")) {
      checks += Json::parse(r.Body).value("validate", false) ? 1 : 0;
    }
    EXPECT_EQ(checks, 3);

    // "View Logs" opens the install root in the file manager.
    const Rect close = primaryButtons(p).back();
    const Rect viewLogs = secondaryLeftOf(p, close);
    ASSERT_FALSE(viewLogs.empty());
    const auto explorerStarted = [&] { return !office->sim.Invocations("explorer.exe").empty(); };
    w.Click(viewLogs);
    if (!testsupport::Eventually(explorerStarted)) {
      // Under the sanitizers a click can reach a page too busy to take it; a person clicks again.
      std::printf("note: View Logs clicked a second time\n");
      w.Click(viewLogs);
    }
    ASSERT_TRUE(testsupport::Eventually(explorerStarted, 20s));
    EXPECT_EQ(office->sim.Invocations("explorer.exe").front().args, std::vector<std::string>{root});
    w.Click(close);
    expectWindowClosed();

    // ---- a second window: uninstall from the settings menu ----
    WindowDriver u = openWindow();
    ASSERT_FALSE(u.id().empty());
    expectScreen(u, welcome, "uninstall-01-welcome");
    u.Click(kGearX, kGearY);
    expectScreen(u, [](const Picture& q) { return q.Count({Hex("#dc2626")}, 60, kMenu) > 10; },
                 "uninstall-02-settings-menu");
    u.Click(kMenuUninstallX, kMenuUninstallY);
    p = expectScreen(u, uninstallConfirm, "uninstall-03-confirm");
    u.Click(p.Blocks(kCoral, 60, 30).back());
    p = expectScreen(u, uninstallDone, "uninstall-04-uninstalled", 60s);
    EXPECT_FALSE(office->sim.Service("ElvoDentalConnect").has_value());
    EXPECT_FALSE(office->sim.Service("cloudflared").has_value());
    EXPECT_FALSE(fs::exists(root + "/config"));
    EXPECT_FALSE(fs::exists(root + "/bin"));
    EXPECT_TRUE(fs::exists(root + "/logs"));
    u.Click(p.Blocks(kTeal, 300, 30).front());
    expectWindowClosed();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace
