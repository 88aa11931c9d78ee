// The EHR metadata harvest: config parsing, connection settings, and the database itself (a real
// MariaDB server from scripts/mariadb-test-server.sh).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/connector/harvest.h"
#include "internal/connector/strings.h"
#include "internal/connector/timing.h"
#include "tests/support/log_capture.h"
#include "tests/support/mysql_server.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using namespace connector;

namespace {

std::string webConfig(const std::string& type, const std::string& connection) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ConnectionSettings>\r\n  <DatabaseType>" + type +
         "</DatabaseType>\r\n  <DatabaseConnection>" + connection + "</DatabaseConnection>\r\n</ConnectionSettings>\r\n";
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// ---- parsing ------------------------------------------------------------------------------------

TEST(ParseWebConfig, AcceptedFiles) {
  const struct {
    const char* name;
    std::string xml;
    std::string wantConnection;
  } cases[] = {
      {"usual file", webConfig("MySql", "Server=localhost;Database=opendental;User Id=root"),
       "Server=localhost;Database=opendental;User Id=root"},
      {"type in other case with white space", webConfig(" \r\n\tMYSQL  ", "Server=a"), "Server=a"},
      {"entities decoded", webConfig("MySQL", "Server=a;Password=p&amp;w&lt;&#61;&quot;"), "Server=a;Password=p&w<=\""},
      {"CDATA", webConfig("mysql", "<![CDATA[Server=a;Pwd=<x>]]>"), "Server=a;Pwd=<x>"},
      {"every kind of reference", webConfig("MySQL", "Pwd=&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#xe9;&#x1F600;"),
       "Pwd=<>&'\"AB\u00e9\U0001F600"},
      {"CDATA holds an ampersand as it is", webConfig("MySQL", "<![CDATA[Pwd=a&b;c]]>"), "Pwd=a&b;c"},
      {"what follows the root element is never read",
       webConfig("MySQL", "Server=a") + "<!-- & --><after>&bad;</after>", "Server=a"},
      {"root name does not matter, other elements ignored",
       "<Anything><Other>1</Other><DatabaseConnection>Server=b</DatabaseConnection><DatabaseType>MySQL</DatabaseType>"
       "</Anything>",
       "Server=b"},
      {"text of the element itself only",
       "<r><DatabaseType>MySQL</DatabaseType><DatabaseConnection>Server=c<i>ignored</i></DatabaseConnection></r>",
       "Server=c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseOpenDentalWebConfig(c.xml);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->DatabaseConnection, c.wantConnection);
  }
}

TEST(ParseWebConfig, RejectedFiles) {
  const struct {
    const char* name;
    std::string xml;
    std::string want;  // whole message, or prefix when it ends with "*"
  } cases[] = {
      {"malformed XML", "<ConnectionSettings><DatabaseType>MySQL</ConnectionSettings>", "parse EHR web config: *"},
      {"empty file", "", "parse EHR web config: *"},
      {"not XML at all", "Server=a;Database=b", "parse EHR web config: *"},
      // Text that a lenient reader would take as it stands is malformed all the same.
      {"bare ampersand", webConfig("MySQL", "Server=a;Password=p&w"),
       "parse EHR web config: invalid character entity & (no semicolon)"},
      {"unknown entity", webConfig("MySQL", "Server=a;Password=&nbsp;"),
       "parse EHR web config: invalid character entity &nbsp;"},
      {"entity declared in a document type", "<!DOCTYPE r [<!ENTITY e \"x\">]>" + webConfig("MySQL", "Server=&e;"),
       "parse EHR web config: invalid character entity &e;"},
      {"reference to a character XML forbids", webConfig("My&#1;Sql", "Server=a"),
       "parse EHR web config: invalid character entity &#1;"},
      {"malformed numeric reference", webConfig("MySQL", "Server=&#x4G;"),
       "parse EHR web config: invalid character entity &#x4G;"},
      {"control character", webConfig("MySQL", "Server=a\x01"), "parse EHR web config: illegal character code U+0001"},
      {"invalid UTF-8", webConfig("MySQL", "Server=\xff"), "parse EHR web config: invalid UTF-8"},
      {"bad text in another element",
       "<r><Note>R&D</Note><DatabaseType>MySQL</DatabaseType><DatabaseConnection>Server=a</DatabaseConnection></r>",
       "parse EHR web config: invalid character entity & (no semicolon)"},
      {"bad attribute value", "<r a=\"&bad;\"><DatabaseType>MySQL</DatabaseType><DatabaseConnection>Server=a"
       "</DatabaseConnection></r>",
       "parse EHR web config: invalid character entity &bad;"},
      {"other database type", webConfig("SqlServer", "Server=a"),
       "EHR config database type \"SqlServer\" is not supported"},
      {"type shown trimmed and Go-quoted", webConfig("  My\"Sql\\x\t ", "Server=a"),
       "EHR config database type \"My\\\"Sql\\\\x\" is not supported"},
      {"type with a tab inside", webConfig("My\tSql&#xA0;X", "Server=a"),
       "EHR config database type \"My\\tSql\\u00a0X\" is not supported"},
      {"missing type", "<r><DatabaseConnection>Server=a</DatabaseConnection></r>",
       "EHR config database type \"\" is not supported"},
      {"elements deeper than the root's children are not read",
       "<r><x><DatabaseType>MySQL</DatabaseType></x><DatabaseConnection>Server=a</DatabaseConnection></r>",
       "EHR config database type \"\" is not supported"},
      {"blank connection", webConfig("MySQL", " \r\n "), "EHR config is missing DatabaseConnection"},
      {"missing connection", "<r><DatabaseType>MySQL</DatabaseType></r>", "EHR config is missing DatabaseConnection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseOpenDentalWebConfig(c.xml);
    ASSERT_FALSE(got);
    if (c.want.back() == '*') {
      EXPECT_EQ(got.error().message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << got.error().message();
      EXPECT_GT(got.error().message().size(), c.want.size() - 1) << "the parser's reason is missing";
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(QuoteGoString, EscapesLikeGo) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"MySQL", "\"MySQL\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"Z\xC3\xBCrich", "\"Z\xC3\xBCrich\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable non-ASCII stays
      {"\xC2\xA0", "\"\\u00a0\""},                                   // no-break space is escaped
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xFF", "\"\\xff\""},  // invalid UTF-8
      {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteGoString(c.in), c.want);
  }
}

TEST(ConnectionSettings, FromConnectionText) {
  const struct {
    const char* name;
    std::string text;
    mysqlConnectionSettings want;
  } cases[] = {
      {"server, database and user only: default port, empty password", "Server=db1;Database=opendental;User Id=od",
       {"db1", "3306", "od", "", "opendental"}},
      {"every setting", "Server=db;Port=3307;Database=od;User Id=u;Password=p", {"db", "3307", "u", "p", "od"}},
      {"keys in other case, spaces around =, empty items",
       " SERVER = db ;; port=3310 ;DATABASE= od; user ID =u ;PassWord= p ;", {"db", "3310", "u", "p", "od"}},
      {"= inside a value is kept", "Server=db;Database=od;Uid=u;Pwd=a=b==c", {"db", "3306", "u", "a=b==c", "od"}},
      {"items without = are ignored", "Server=db;Pooling;Database=od;Uid=u;Convert Zero Datetime",
       {"db", "3306", "u", "", "od"}},
      {"server wins over host", "host=h;Server=s;Database=od;Uid=u", {"s", "3306", "u", "", "od"}},
      {"empty server falls to the next key", "Server=;Data Source=ds;host=h;Database=od;Uid=u",
       {"ds", "3306", "u", "", "od"}},
      {"datasource before data source", "Data Source=b;DataSource=a;Database=od;Uid=u", {"a", "3306", "u", "", "od"}},
      {"user keys in priority order", "Server=s;Database=od;userid=4;user=3;uid=2;user id=1",
       {"s", "3306", "1", "", "od"}},
      {"password before pwd; initial catalog", "Server=s;Initial Catalog=cat;Uid=u;pwd=2;password=1",
       {"s", "3306", "u", "1", "cat"}},
      {"a repeated key replaces the earlier value", "Server=a;Server=b;Database=od;Uid=u", {"b", "3306", "u", "", "od"}},
      {"the port text is kept as written", "Server=s;Port=abc;Database=od;Uid=u", {"s", "abc", "u", "", "od"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = mysqlDSNFromConnectionString(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->User, c.want.User);
    EXPECT_EQ(got->Password, c.want.Password);
    EXPECT_EQ(got->Database, c.want.Database);
  }
}

TEST(ConnectionSettings, MissingRequiredSettings) {
  for (const std::string text : {"", "Database=od;Uid=u;Password=secret", "Server=s;Database=od;Password=secret",
                                 "Server=s;Uid=u;Password=secret", "Server= ;Host=;Database=od;Uid=u", "Server"}) {
    SCOPED_TRACE(text);
    auto got = mysqlDSNFromConnectionString(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "EHR DatabaseConnection is missing host, user, or database");
  }
}

TEST(ConnectionProperties, MapAndFirstProperty) {
  const auto props = parseConnectionProperties("A=1; b = 2 ;c=;C=3;=x; novalue ;d= 4=5 ");
  const std::map<std::string, std::string> want{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"", "x"}, {"d", "4=5"}};
  EXPECT_EQ(props, want);
  EXPECT_EQ(firstProperty(props, {"missing", "B", "a"}), "2");
  EXPECT_EQ(firstProperty(props, {"missing"}), "");
  EXPECT_EQ(firstProperty(parseConnectionProperties("x=;y=  ;z=v"), {"x", "y", "z"}), "v");
}

// ---- the harvest without a database -------------------------------------------------------------

TEST(Harvest, FailuresBeforeTheDatabase) {
  testsupport::TempDir dir;
  const std::string config = dir.Join("OpenDentalAPIService/OpenDentalWebConfig.xml");
  const struct {
    const char* name;
    std::string content;  // written to config unless empty
    std::string want;
  } cases[] = {
      {"file missing", "", "read EHR config: open " + config + ": no such file or directory"},
      {"not MySQL", webConfig("SqlServer", "Server=a"), "EHR config database type \"SqlServer\" is not supported"},
      {"missing user", webConfig("MySQL", "Server=a;Database=b;Password=Sup3rSecret"),
       "EHR DatabaseConnection is missing host, user, or database"},
      {"a port the client cannot use", webConfig("MySQL", "Server=a;Port=33o6;Database=b;Uid=u;Password=Sup3rSecret"),
       "open EHR mysql connection: invalid port \"33o6\""},
      {"port 0 would mean the default port", webConfig("MySQL", "Server=a;Port=0;Database=b;Uid=u"),
       "open EHR mysql connection: invalid port \"0\""},
      {"port out of range", webConfig("MySQL", "Server=a;Port=65536;Database=b;Uid=u"),
       "open EHR mysql connection: invalid port \"65536\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.Join("OpenDentalAPIService"));
    if (!c.content.empty()) writeFile(config, c.content);
    PreflightReport report;
    report.APIServiceConfigPath = config;
    testsupport::LogCapture log;
    auto got = HarvestOpenDentalMetadata(&log.logger(), report);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().message().find("Sup3rSecret"), std::string::npos);
    EXPECT_EQ(log.Text().find("Sup3rSecret"), std::string::npos);
  }
}

TEST(Harvest, NoConfigKnown) {
  auto got = HarvestOpenDentalMetadata(nullptr, PreflightReport{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "EHR web config file was not found");
}

// ---- against the MariaDB test server ------------------------------------------------------------

class HarvestDB : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto found = testsupport::FindMySQLTestServer(&why);
    if (!found) GTEST_SKIP() << why;
    server = *found;
    db = testsupport::MySQLTestDatabase::Create(server, &why);
    ASSERT_TRUE(db) << why;
  }

  // The connection text of the test server, for this test's database.
  std::string connection(const std::string& password) const {
    return "Server=" + server.host + ";Port=" + std::to_string(server.port) + ";Database=" + db->name() +
           ";User Id=" + server.user + ";Password=" + password;
  }

  // Writes the service's config (and optionally a different eConnector copy) and harvests.
  Result<OpenDentalMetadata> harvest(const std::string& conn) {
    const std::string config = dir.Join("Open Dental/OpenDentalAPIService/OpenDentalWebConfig.xml");
    writeFile(config, webConfig("MySql", conn));
    report.APIServiceConfigPath = config;
    return HarvestOpenDentalMetadata(&log.logger(), report);
  }
  Result<OpenDentalMetadata> harvest() { return harvest(connection(server.password)); }

  std::vector<std::vector<std::optional<std::string>>> programs() {
    return db->Query("SELECT ProgName, Enabled FROM program ORDER BY ProgramNum");
  }

  testsupport::MySQLTestServer server;
  std::unique_ptr<testsupport::MySQLTestDatabase> db;
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  PreflightReport report;
};

using Row = std::vector<std::optional<std::string>>;

TEST_F(HarvestDB, ReadsBothPreferencesAndEnablesTheAPIProgram) {
  db->Exec(
      "INSERT INTO preference (PrefName, ValueString) VALUES ('RegistrationKey', '  ABCD1234EFGH5678 \\n'),"
      " ('PracticeTitle', '\\tSmile Dental  '), ('PracticePhone', '5551234');"
      "INSERT INTO program (ProgName, Enabled) VALUES ('FHIR', 0), ('OpenDentalApi', NULL), ('Xray', 0);");
  auto got = harvest();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->RegistrationKey, "ABCD1234EFGH5678");
  EXPECT_EQ(got->PracticeTitle, "Smile Dental");
  EXPECT_EQ(got->ConfigPath, report.APIServiceConfigPath);
  EXPECT_EQ(programs(), (std::vector<Row>{{"FHIR", "1"}, {"OpenDentalApi", "1"}, {"Xray", "0"}}));
  EXPECT_EQ(log.Lines(), (std::vector<testsupport::LogLine>{
                             {"INFO", "confirmed EHR FHIR program is enabled"},
                             {"INFO", "harvested EHR metadata from " + report.APIServiceConfigPath}}));
  EXPECT_EQ(log.Text().find(server.password), std::string::npos);
}

TEST_F(HarvestDB, ServiceConfigIsPreferredOverTheSource) {
  const std::string source = dir.Join("Open Dental/OpenDentalEConnector/OpenDentalWebConfig.xml");
  writeFile(source, webConfig("MySql", "Server=127.0.0.1;Port=1;Database=x;Uid=nobody"));
  report.ConfigSourcePath = source;
  auto got = harvest();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ConfigPath, report.APIServiceConfigPath);

  // Without the service's own config the source is read.
  PreflightReport sourceOnly;
  writeFile(source, webConfig("MySql", connection(server.password)));
  sourceOnly.ConfigSourcePath = source;
  auto second = HarvestOpenDentalMetadata(nullptr, sourceOnly);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ConfigPath, source);
}

TEST_F(HarvestDB, PreferenceRows) {
  const struct {
    const char* name;
    std::string inserts;  // VALUES list for (PrefName, ValueString), or empty
    std::string key, title;
  } cases[] = {
      {"no rows", "", "", ""},
      {"NULL values read as empty", "('RegistrationKey', NULL), ('PracticeTitle', NULL)", "", ""},
      {"only the title", "('PracticeTitle', 'Only Title')", "", "Only Title"},
      {"a name twice: the row read last wins", "('PracticeTitle', 'first'), ('PracticeTitle', 'second')", "",
       "second"},
      {"names compare case-sensitively (the server's IN does not)",
       "('PracticeTitle', 'right'), ('practicetitle', 'wrong'), ('REGISTRATIONKEY', 'wrong')", "", "right"},
      {"values keep inner white space and non-ASCII", "('PracticeTitle', ' Zahnarztpraxis M\xC3\xBCller  & Co ')", "",
       "Zahnarztpraxis M\xC3\xBCller  & Co"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->Exec("DELETE FROM preference; DELETE FROM program; INSERT INTO program (ProgName, Enabled) VALUES ('FHIR', 1)");
    if (!c.inserts.empty()) db->Exec("INSERT INTO preference (PrefName, ValueString) VALUES " + c.inserts);
    auto got = harvest();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->RegistrationKey, c.key);
    EXPECT_EQ(got->PracticeTitle, c.title);
  }
}

TEST_F(HarvestDB, ProgramEntry) {
  const struct {
    const char* name;
    std::string programs;  // VALUES list for (ProgName, Enabled), or empty
    std::vector<Row> after;
    std::string line;  // the INFO or WARN line about the program entry
  } cases[] = {
      {"one of the three already enabled: no update",
       "('FHIR', 0), ('Open Dental API', 1), ('OpenDentalApi', 0)",
       {{"FHIR", "0"}, {"Open Dental API", "1"}, {"OpenDentalApi", "0"}},
       "INFO confirmed EHR FHIR program is enabled"},
      {"all disabled or NULL: every matching entry enabled",
       "('FHIR', NULL), ('Open Dental API', 0), ('Other', 0)",
       {{"FHIR", "1"}, {"Open Dental API", "1"}, {"Other", "0"}},
       "INFO confirmed EHR FHIR program is enabled"},
      {"no matching entry: a warning, the harvest still succeeds",
       "('Other', 0)",
       {{"Other", "0"}},
       "WARN unable to ensure EHR FHIR program is enabled: sql: no rows in result set"},
      {"an Enabled value that is no boolean is a scan error, nothing updated",
       "('FHIR', 2), ('OpenDentalApi', 0)",
       {{"FHIR", "2"}, {"OpenDentalApi", "0"}},
       "WARN unable to ensure EHR FHIR program is enabled: sql: Scan error on column index 0, name \"Enabled\": "
       "sql/driver: couldn't convert \"2\" into type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->Exec("DELETE FROM program; INSERT INTO preference (PrefName, ValueString) VALUES ('PracticeTitle', 'T')");
    if (!c.programs.empty()) db->Exec("INSERT INTO program (ProgName, Enabled) VALUES " + c.programs);
    testsupport::LogCapture caseLog;
    const std::string config = dir.Join("svc/OpenDentalWebConfig.xml");
    writeFile(config, webConfig("MySQL", connection(server.password)));
    PreflightReport r;
    r.APIServiceConfigPath = config;
    auto got = HarvestOpenDentalMetadata(&caseLog.logger(), r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->PracticeTitle, "T");
    EXPECT_EQ(db->Query("SELECT ProgName, Enabled FROM program ORDER BY ProgramNum"), c.after);
    const auto lines = caseLog.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level + " " + lines[0].message, c.line);
    EXPECT_EQ(lines[1].message, "harvested EHR metadata from " + config);
  }
}

TEST_F(HarvestDB, MissingProgramTableIsOnlyAWarning) {
  db->Exec("DROP TABLE program");
  auto got = harvest();
  ASSERT_TRUE(got) << got.error().message();
  const auto warns = log.Messages("WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "unable to ensure EHR FHIR program is enabled: Table '" + db->name() +
                          ".program' doesn't exist");
}

TEST_F(HarvestDB, NullLoggerLogsNothingAndStillWorks) {
  db->Exec("INSERT INTO preference (PrefName, ValueString) VALUES ('RegistrationKey', 'K')");
  const std::string config = dir.Join("c/OpenDentalWebConfig.xml");
  writeFile(config, webConfig("MySQL", connection(server.password)));
  PreflightReport r;
  r.ConfigSourcePath = config;
  auto got = HarvestOpenDentalMetadata(nullptr, r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->RegistrationKey, "K");
}

TEST_F(HarvestDB, EmptyPasswordLogin) {
  if (server.nopwUser.empty()) GTEST_SKIP() << "the test server has no password-less user";
  db->Exec("INSERT INTO preference (PrefName, ValueString) VALUES ('PracticeTitle', 'No Password')");
  // No Password item at all: the client logs in with an empty password.
  auto got = harvest("Server=" + server.host + ";Port=" + std::to_string(server.port) + ";Database=" + db->name() +
                     ";Uid=" + server.nopwUser);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->PracticeTitle, "No Password");
}

TEST_F(HarvestDB, RefusedLoginPassesTheServerMessageWithoutThePassword) {
  const std::string wrong = "Wr0ng-" + server.password.substr(5) + "-x";
  auto got = harvest(connection(wrong));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("query EHR preferences: Access denied for user '" + server.user + "'@", 0), 0u)
      << got.error().message();
  for (const std::string& secret : {wrong, server.password}) {
    EXPECT_EQ(got.error().message().find(secret), std::string::npos);
    EXPECT_EQ(log.Text().find(secret), std::string::npos);
  }
}

// A wrong password that is a short or common word must not punch holes into the server's text.
TEST_F(HarvestDB, RefusedLoginWithACommonWordAsPasswordKeepsTheServerText) {
  for (const std::string wrong : {"for", "YES", "user", "password", "denied"}) {
    SCOPED_TRACE(wrong);
    auto got = harvest(connection(wrong));
    ASSERT_FALSE(got);
    const std::string& m = got.error().message();
    EXPECT_EQ(m.rfind("query EHR preferences: Access denied for user '" + server.user + "'@", 0), 0u) << m;
    EXPECT_NE(m.find("(using password: YES)"), std::string::npos) << m;
    EXPECT_EQ(m.find("[REDACTED]"), std::string::npos) << m;
  }
}

TEST(HarvestRedaction, ThePasswordGoesWhereItStandsAsAValue) {
  const struct {
    std::string text;
    std::string password;
    std::string want;
  } cases[] = {
      // as a value: quoted, or after an equals sign
      {"bad value 'hunter2' here", "hunter2", "bad value '[REDACTED]' here"},
      {R"(bad "YES" and `YES`)", "YES", R"(bad "[REDACTED]" and `[REDACTED]`)"},
      {"Password=od;Server=x", "od", "Password=[REDACTED];Server=x"},
      {"password=od", "od", "password=[REDACTED]"},
      // a word of the text stays, also when it equals a short password
      {"Access denied for user 'u'@'h' (using password: YES)", "for",
       "Access denied for user 'u'@'h' (using password: YES)"},
      {"Access denied for user 'u'@'h' (using password: YES)", "YES",
       "Access denied for user 'u'@'h' (using password: YES)"},
      {"Access denied for user 'u'@'h' (using password: YES)", "password",
       "Access denied for user 'u'@'h' (using password: YES)"},
      {"password=odd", "od", "password=odd"},
      // too long to be a word: anywhere
      {"xx0123456789abcdefyy and 0123456789abcdef", "0123456789abcdef",
       "xx[REDACTED]yy and [REDACTED]"},
      // overlapping occurrences are replaced once
      {"'aaaaaaaaaaaaaaaaaaaaaaaa'", "aaaaaaaaaaaaaaaa", "'[REDACTED]aaaaaaaa'"},
      {"nothing to hide", "", "nothing to hide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.password);
    EXPECT_EQ(redactPassword(c.text, c.password), c.want);
  }
}

TEST_F(HarvestDB, ServerErrorsPassThrough) {
  {
    SCOPED_TRACE("unknown database");
    auto got = harvest("Server=" + server.host + ";Port=" + std::to_string(server.port) +
                       ";Database=elvo_test_missing_db;Uid=" + server.user + ";Pwd=" + server.password);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "query EHR preferences: Unknown database 'elvo_test_missing_db'");
  }
  {
    SCOPED_TRACE("missing preference table");
    db->Exec("DROP TABLE preference");
    auto got = harvest();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "query EHR preferences: Table '" + db->name() + ".preference' doesn't exist");
  }
}

TEST_F(HarvestDB, NobodyListening) {
  // Find a loopback port with nothing on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  auto got = harvest("Server=127.0.0.1;Port=" + std::to_string(port) + ";Database=d;Uid=u;Password=Sup3rSecret");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("query EHR preferences: Can't connect to server on '127.0.0.1'", 0), 0u)
      << got.error().message();
  EXPECT_EQ(got.error().message().find("Sup3rSecret"), std::string::npos);
}

// The name is looked up by us under the harvest's deadline, and the client is handed the address.
TEST_F(HarvestDB, HostNamesAreLookedUpUnderTheDeadline) {
  {
    SCOPED_TRACE("a name that resolves");
    auto got = harvest("Server=localhost;Port=" + std::to_string(server.port) + ";Database=" + db->name() +
                       ";Uid=" + server.user + ";Pwd=" + server.password);
    ASSERT_TRUE(got) << got.error().message();
  }
  {
    SCOPED_TRACE("a name that does not");
    auto got = harvest("Server=elvo-nowhere.invalid;Port=3306;Database=d;Uid=u;Password=Sup3rSecret");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind("query EHR preferences: lookup elvo-nowhere.invalid: ", 0), 0u)
        << got.error().message();
  }
}

// A TCP listener that accepts connections and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          const int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) accepted_.push_back(c);
        }
      }
    });
  }
  ~SilentListener() {
    thread_.request_stop();
    thread_.join();
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;  // touched only by the thread until it is joined
  std::jthread thread_;
};

TEST_F(HarvestDB, SilentServerEndsAtTheDeadline) {
  SilentListener silent;
  Timing t = timing();
  t.harvestDeadline = std::chrono::milliseconds(1500);
  ScopedTiming scoped(t);
  const auto start = std::chrono::steady_clock::now();
  auto got = harvest("Server=127.0.0.1;Port=" + std::to_string(silent.port()) + ";Database=d;Uid=u;Password=Sup3rSecret");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("query EHR preferences: ", 0), 0u) << got.error().message();
  EXPECT_EQ(got.error().message().find("Sup3rSecret"), std::string::npos);
  // Bounded by the (shortened) deadline rather than by any default of the client.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(HarvestDB, StatementHungPastTheDeadlineIsCutOff) {
  // The preference query waits for a lock that is released after 2 s; the program query then
  // waits for a lock that is never released. The client's own per-read time-out (fixed when the
  // connection opened, about 3 s) would let that second wait run to about 5 s: the deadline of
  // 4 s must end it first.
  db->Exec("INSERT INTO preference (PrefName, ValueString) VALUES ('PracticeTitle', 'Locked Dental');"
           "INSERT INTO program (ProgName, Enabled) VALUES ('FHIR', 0)");
  auto prefLock = db->NewSession();
  auto programLock = db->NewSession();
  prefLock->Exec("LOCK TABLES preference WRITE");
  programLock->Exec("LOCK TABLES program WRITE");
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    prefLock->Exec("UNLOCK TABLES");
  });

  Timing t = timing();
  t.harvestDeadline = std::chrono::milliseconds(4000);
  ScopedTiming scoped(t);
  const auto start = std::chrono::steady_clock::now();
  auto got = harvest();
  const auto took = std::chrono::steady_clock::now() - start;
  release.join();
  programLock->Exec("UNLOCK TABLES");

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->PracticeTitle, "Locked Dental");
  EXPECT_EQ(log.Messages("WARN"),
            std::vector<std::string>{"unable to ensure EHR FHIR program is enabled: context deadline exceeded"});
  EXPECT_LT(took, std::chrono::milliseconds(4700));
}

}  // namespace
