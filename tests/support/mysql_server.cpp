#include "tests/support/mysql_server.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

namespace testsupport {

struct MySQLConn {
  MYSQL* db = nullptr;
  ~MySQLConn() {
    if (db) mysql_close(db);
  }
};

namespace {

MYSQL* connect(const MySQLTestServer& s, const char* database, std::string* error) {
  MYSQL* db = mysql_init(nullptr);
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned timeout = 5;
  mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  if (!mysql_real_connect(db, s.host.c_str(), s.user.c_str(), s.password.c_str(), database,
                          static_cast<unsigned>(s.port), nullptr, CLIENT_MULTI_STATEMENTS)) {
    *error = mysql_error(db);
    mysql_close(db);
    return nullptr;
  }
  return db;
}

// Runs one or more statements, draining every result.
bool run(MYSQL* db, const std::string& sql, std::string* error) {
  if (mysql_real_query(db, sql.data(), sql.size()) != 0) {
    *error = mysql_error(db);
    return false;
  }
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(db)) mysql_free_result(res);
    const int next = mysql_next_result(db);
    if (next == -1) return true;
    if (next > 0) {
      *error = mysql_error(db);
      return false;
    }
  }
}

}  // namespace

std::optional<MySQLTestServer> FindMySQLTestServer(std::string* whyNot) {
  std::string path;
  if (const char* env = std::getenv("ELVO_TEST_MYSQL_ENV"); env && *env) {
    path = env;
  } else {
    path = std::string(ELVO_SOURCE_DIR) + "/build/mariadb-test.env";
  }
  std::ifstream in(path);
  if (!in) {
    *whyNot = "no MariaDB test server (start one with: eval \"$(scripts/mariadb-test-server.sh start)\"; looked for " +
              path + ")";
    return std::nullopt;
  }
  std::map<std::string, std::string> vars;
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  MySQLTestServer s;
  s.host = vars["ELVO_TEST_MYSQL_HOST"];
  s.port = std::atoi(vars["ELVO_TEST_MYSQL_PORT"].c_str());
  s.user = vars["ELVO_TEST_MYSQL_USER"];
  s.password = vars["ELVO_TEST_MYSQL_PASSWORD"];
  s.nopwUser = vars["ELVO_TEST_MYSQL_NOPW_USER"];
  std::string error;
  MYSQL* db = connect(s, nullptr, &error);
  if (db == nullptr) {
    *whyNot = "MariaDB test server in " + path + " does not answer: " + error;
    return std::nullopt;
  }
  mysql_close(db);
  return s;
}

std::unique_ptr<MySQLTestDatabase> MySQLTestDatabase::Create(const MySQLTestServer& server, std::string* error) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  const std::string name = "elvo_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
                           std::to_string(rd() % 100000);
  auto conn = std::make_unique<MySQLConn>();
  conn->db = connect(server, nullptr, error);
  if (conn->db == nullptr) return nullptr;
  const std::string setup = "CREATE DATABASE `" + name + "`; USE `" + name +
                            "`;"
                            "CREATE TABLE preference (PrefNum BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
                            " PrefName VARCHAR(255) NULL, ValueString TEXT NULL);"
                            "CREATE TABLE program (ProgramNum BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
                            " ProgName VARCHAR(100) NULL, Enabled TINYINT NULL);";
  if (!run(conn->db, setup, error)) return nullptr;
  auto out = std::unique_ptr<MySQLTestDatabase>(new MySQLTestDatabase());
  out->server_ = server;
  out->conn_ = std::move(conn);
  out->name_ = name;
  return out;
}

std::unique_ptr<MySQLTestDatabase::Session> MySQLTestDatabase::NewSession() {
  auto session = std::unique_ptr<Session>(new Session());
  session->conn_ = std::make_unique<MySQLConn>();
  std::string error;
  session->conn_->db = connect(server_, name_.c_str(), &error);
  if (session->conn_->db == nullptr) ADD_FAILURE() << "second session: " << error;
  return session;
}

MySQLTestDatabase::Session::~Session() = default;

void MySQLTestDatabase::Session::Exec(const std::string& sql) {
  std::string error;
  if (conn_->db == nullptr || !run(conn_->db, sql, &error)) ADD_FAILURE() << "SQL failed: " << error << "\n" << sql;
}

MySQLTestDatabase::~MySQLTestDatabase() {
  std::string error;
  if (conn_ && conn_->db) run(conn_->db, "DROP DATABASE IF EXISTS `" + name_ + "`", &error);
}

void MySQLTestDatabase::Exec(const std::string& sql) {
  std::string error;
  if (!run(conn_->db, sql, &error)) ADD_FAILURE() << "SQL failed: " << error << "\n" << sql;
}

std::vector<std::vector<std::optional<std::string>>> MySQLTestDatabase::Query(const std::string& sql) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  if (mysql_real_query(conn_->db, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << "SQL failed: " << mysql_error(conn_->db) << "\n" << sql;
    return rows;
  }
  MYSQL_RES* res = mysql_store_result(conn_->db);
  if (res == nullptr) return rows;
  const unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<std::optional<std::string>> values;
    for (unsigned i = 0; i < n; ++i) {
      values.push_back(row[i] ? std::optional<std::string>(std::string(row[i], lengths[i])) : std::nullopt);
    }
    rows.push_back(std::move(values));
  }
  mysql_free_result(res);
  return rows;
}

}  // namespace testsupport
