#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "internal/connector/ehr_metadata.h"
#include "internal/connector/error.h"
#include "internal/connector/log.h"
#include "internal/connector/preflight.h"

namespace connector {

// Reads the practice's registration key and title from the EHR's MySQL database, found through
// the web config the preflight located, and makes sure the EHR's API program entry is enabled.
// One connection serves every statement, all under one deadline (timing().harvestDeadline).
// logger may be null: then nothing is logged. The database password never reaches a log line or
// an error text.
Result<OpenDentalMetadata> HarvestOpenDentalMetadata(Logger* logger, const PreflightReport& report);

// The two values of OpenDentalWebConfig.xml we need: direct children of the root element.
struct openDentalWebConfig {
  std::string DatabaseType;
  std::string DatabaseConnection;
};
Result<openDentalWebConfig> parseOpenDentalWebConfig(std::string_view bytes);

// "key=value;key=value": keys trimmed and lower-cased, values trimmed, a repeated key replaces the
// earlier value, items without "=" skipped. There is no quoting: ";" always separates.
std::map<std::string, std::string> parseConnectionProperties(std::string_view text);

// The first of keys (lower-cased) whose value, trimmed, is not empty; empty when none.
std::string firstProperty(const std::map<std::string, std::string>& props, std::initializer_list<std::string_view> keys);

// The database login taken from a DatabaseConnection text. These values go to the MySQL client as
// separate settings, never pasted into a connection string, so no value can change another.
struct mysqlConnectionSettings {
  std::string Host;
  std::string Port;  // as written ("3306" when absent); the client converts it
  std::string User;
  std::string Password;
  std::string Database;
};
Result<mysqlConnectionSettings> mysqlDSNFromConnectionString(std::string_view connection);

// A database client's message with the password taken out where it stands as a value (quoted,
// or after "="), and anywhere when it is too long to be a word; other text stays as it is.
std::string redactPassword(std::string_view text, std::string_view password);

// One MySQL connection bound to the harvest's deadline (defined in harvest.cpp).
class ehrDatabase;

// Reads the API program entry and enables the matching entries when none is enabled. No matching
// row is an error ("sql: no rows in result set").
Status ensureFHIRProgramEnabled(ehrDatabase& db);


// ---- platform piece (harvest_posix.cpp / harvest_windows.cpp) --------------------------------

// Shuts a connected socket down in both directions, so that a read or write blocked on it in
// another thread returns at once. The socket stays open (its owner closes it).
void interruptSocket(std::uintptr_t socket);

}  // namespace connector
