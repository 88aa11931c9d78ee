// Repair of the EHR's API service: the config note, the config copy, and the whole repair.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/connector/fileutil.h"
#include "internal/connector/repair.h"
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

}  // namespace
