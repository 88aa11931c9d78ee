#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct MySQLConn;  // one client connection (mysql_server.cpp)

// The throw-away MariaDB server started by scripts/mariadb-test-server.sh. Its facts are read from
// the env file named by ELVO_TEST_MYSQL_ENV, else from build/mariadb-test.env in the source tree.
struct MySQLTestServer {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string nopwUser;  // a user without a password, same rights
};

// The server when it is running and answers; otherwise nullopt and the reason in *whyNot.
std::optional<MySQLTestServer> FindMySQLTestServer(std::string* whyNot);

// A database of its own for one test, with the EHR tables `preference` (PrefNum, PrefName,
// ValueString) and `program` (ProgramNum, ProgName, Enabled); dropped when destroyed.
class MySQLTestDatabase {
 public:
  // nullptr and the reason in *error when the database cannot be made.
  static std::unique_ptr<MySQLTestDatabase> Create(const MySQLTestServer& server, std::string* error);
  ~MySQLTestDatabase();

  const std::string& name() const { return name_; }
  // Runs statements; a failure is reported as a test failure.
  void Exec(const std::string& sql);
  // The rows of a query, NULL as nullopt.
  std::vector<std::vector<std::optional<std::string>>> Query(const std::string& sql);

  // Another connection to this database (to hold locks while the code under test runs).
  class Session {
   public:
    ~Session();
    void Exec(const std::string& sql);

   private:
    friend class MySQLTestDatabase;
    Session() = default;
    std::unique_ptr<MySQLConn> conn_;
  };
  std::unique_ptr<Session> NewSession();

 private:
  MySQLTestDatabase() = default;
  MySQLTestServer server_;
  std::unique_ptr<MySQLConn> conn_;
  std::string name_;
};

}  // namespace testsupport
