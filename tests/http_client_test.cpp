#include "internal/connector/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <curl/curl.h>

#include "tests/support/loopback_server.h"
#include "tools/devcloud/devcloud_server.h"

namespace connector {
namespace {

using namespace std::chrono_literals;

// Lets a handler hold its answer until the test ends, without sleeping through it.
class Gate {
 public:
  void Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(HttpClientTest, PostSendsBodyWithOnlyTheJsonContentType) {
  devcloud::Server cloud;
  ASSERT_TRUE(cloud.Start());
  HttpClient client(5s);
  auto resp = client.PostJSON(cloud.BaseURL() + "/api/heartbeat", R"({"a":1})");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);

  auto reqs = cloud.RequestsTo("/api/heartbeat");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Body, R"({"a":1})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].Header("Expect"));
  EXPECT_FALSE(reqs[0].Header("Authorization"));
  // Nothing beyond what any HTTP/1.1 request carries and libcurl adds on its own.
  for (const auto& [name, value] : reqs[0].Headers) {
    const std::set<std::string> allowed = {"Host", "Accept", "Content-Type", "Content-Length"};
    EXPECT_TRUE(allowed.contains(name)) << "unexpected header " << name << ": " << value;
  }
}

TEST(HttpClientTest, GetCarriesNoBodyAndNoContentType) {
  devcloud::Server cloud;
  ASSERT_TRUE(cloud.Start());
  HttpClient client(5s);
  auto resp = client.Get(cloud.BaseURL() + "/api/version");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, R"({"error":"no release published"})");
  auto reqs = cloud.RequestsTo("/api/version");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Body, "");
  EXPECT_FALSE(reqs[0].Header("Content-Type"));
}

TEST(HttpClientTest, RedirectsAreFollowedAndOnlyTheFinalResponseCounts) {
  testsupport::LoopbackServer srv;
  srv.server().Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/new");
    res.set_content("redirect body", "text/plain");
  });
  srv.server().Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("final body", "text/plain");
  });
  ASSERT_GT(srv.Start(), 0);
  HttpClient client(5s);

  auto resp = client.Get(srv.BaseURL() + "/old");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "final body");

  std::vector<long> statuses;
  std::string streamed;
  auto got = client.GetStream(
      srv.BaseURL() + "/old",
      [&](long s) -> Status {
        statuses.push_back(s);
        return Ok();
      },
      [&](std::string_view chunk) -> Status {
        streamed += chunk;
        return Ok();
      });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 201);
  EXPECT_EQ(statuses, std::vector<long>{201});
  EXPECT_EQ(streamed, "final body");
}

// A cloud call's credentials ride in its body: a 307 or 308 to another host would send them
// there, so a POST follows redirects only on its own scheme, host and port. A GET (a download from
// a mirror) may still move to another host.
TEST(HttpClientTest, APostIsNotRedirectedToAnotherHost) {
  testsupport::LoopbackServer elsewhere;
  std::atomic<int> reached{0};
  elsewhere.server().Post("/steal", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content("{}", "application/json");
  });
  elsewhere.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content("mirror", "text/plain");
  });
  ASSERT_GT(elsewhere.Start(), 0);

  testsupport::LoopbackServer cloud;
  std::atomic<int> sameHost{0};
  // Written by the server's thread; the answer reaching the client orders it for us, not for
  // the thread checker.
  std::mutex bodyMu;
  std::string bodyAtNew;
  for (int code : {301, 302, 303, 307, 308}) {
    cloud.server().Post("/to-other-" + std::to_string(code), [&, code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_header("Location", elsewhere.BaseURL() + "/steal");
    });
  }
  // The same address by another name is another host too.
  cloud.server().Post("/to-localhost", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "http://localhost:" + std::to_string(req.local_port) + "/new");
  });
  cloud.server().Post("/to-same", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/new");
  });
  cloud.server().Post("/new", [&](const httplib::Request& req, httplib::Response& res) {
    ++sameHost;
    std::lock_guard lock(bodyMu);
    bodyAtNew = req.body;
    res.set_content("{}", "application/json");
  });
  cloud.server().Get("/download", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", elsewhere.BaseURL() + "/file");
  });
  ASSERT_GT(cloud.Start(), 0);
  HttpClient client(5s);

  const struct {
    std::string path;
  } refused[] = {{"/to-other-301"}, {"/to-other-302"}, {"/to-other-303"}, {"/to-other-307"},
                 {"/to-other-308"}, {"/to-localhost"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto resp = client.PostJSON(cloud.BaseURL() + c.path, R"({"managementToken":"t0ken"})");
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().message().find("to another host"), std::string::npos) << resp.error().message();
  }
  EXPECT_EQ(reached.load(), 0);
  EXPECT_EQ(sameHost.load(), 0);

  auto same = client.PostJSON(cloud.BaseURL() + "/to-same", R"({"a":1})");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(sameHost.load(), 1);
  {
    std::lock_guard lock(bodyMu);
    EXPECT_EQ(bodyAtNew, R"({"a":1})");
  }

  auto download = client.Get(cloud.BaseURL() + "/download");
  ASSERT_TRUE(download) << download.error().message();
  EXPECT_EQ(download->body, "mirror");
}

// What may be followed, decided before libcurl follows.
TEST(HttpClientTest, RedirectRules) {
  const struct {
    const char* from;
    const char* location;
    bool body;
    bool allowed;
  } cases[] = {
      // Never from https to plain http, with or without a body, same host or not.
      {"https://api.elvo.test/api/version", "http://api.elvo.test/api/version", false, false},
      {"https://api.elvo.test/dl", "http://cdn.elvo.test/dl", false, false},
      {"https://api.elvo.test/api/heartbeat", "http://api.elvo.test/api/heartbeat", true, false},
      {"HTTPS://api.elvo.test/x", "HTTP://api.elvo.test/x", false, false},
      // From http to https is an upgrade, for a GET; a POST stays on its origin.
      {"http://api.elvo.test/x", "https://api.elvo.test/x", false, true},
      {"http://api.elvo.test/x", "https://api.elvo.test/x", true, false},
      // A GET may move to another host over https (release files on a mirror).
      {"https://api.elvo.test/dl", "https://cdn.elvo.test/file", false, true},
      {"https://api.elvo.test/dl", "//cdn.elvo.test/file", false, true},
      // A POST only on its own scheme, host and port.
      {"https://api.elvo.test/api/resolve", "/api/v2/resolve", true, true},
      {"https://api.elvo.test/api/resolve", "https://API.elvo.test:443/api/v2/resolve", true, true},
      {"https://api.elvo.test/api/resolve", "https://api.elvo.test:8443/api/resolve", true, false},
      {"https://api.elvo.test/api/resolve", "https://evil.test/api/resolve", true, false},
      {"https://api.elvo.test/api/resolve", "//evil.test/api/resolve", true, false},
      {"https://api.elvo.test/api/resolve", "https://api.elvo.test.evil.test/", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location + (c.body ? " with a body" : ""));
    EXPECT_EQ(detail::CheckRedirect(c.from, c.location, c.body).has_value(), c.allowed);
  }
}

// The same rule as libcurl is told it, for a transfer that starts over https.
TEST(HttpClientTest, HttpsTransfersMayOnlyBeRedirectedToHttps) {
  detail::CurlOptionRecorder recorder;
  HttpClient client(2s);
  (void)client.Get("https://127.0.0.1:1/x");
  (void)client.Get("http://127.0.0.1:1/x");
  const auto transfers = recorder.Transfers();
  ASSERT_GE(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].Text(CURLOPT_REDIR_PROTOCOLS_STR), "https");
  EXPECT_EQ(transfers.back().Text(CURLOPT_REDIR_PROTOCOLS_STR), "http,https");
}

TEST(HttpClientTest, EndlessRedirectsFail) {
  testsupport::LoopbackServer srv;
  srv.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  ASSERT_GT(srv.Start(), 0);
  HttpClient client(5s);
  auto resp = client.Get(srv.BaseURL() + "/loop");
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message().find("redirect"), std::string::npos) << resp.error().message();
}

TEST(HttpClientTest, StreamStatusHookRunsOnceBeforeTheBodyAndItsErrorStopsTheTransfer) {
  testsupport::LoopbackServer srv;
  srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("  not here \n", "text/plain");
  });
  srv.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  ASSERT_GT(srv.Start(), 0);
  HttpClient client(5s);

  // A caller that only needs the status refuses in the hook; nothing reaches the sink.
  bool sinkCalled = false;
  auto got = client.GetStream(
      srv.BaseURL() + "/missing",
      [](long s) -> Status { return Failf("download failed with status {}", s); },
      [&](std::string_view) -> Status {
        sinkCalled = true;
        return Ok();
      });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download failed with status 404");
  EXPECT_FALSE(sinkCalled);

  // A caller that quotes a failure body collects it.
  StatusBodyCollector body;
  got = client.GetStream(
      srv.BaseURL() + "/missing", [](long) { return Ok(); },
      [&](std::string_view chunk) { return body.Append(chunk); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 404);
  EXPECT_EQ(body.body(), "  not here \n");

  // An empty body still reports its status.
  int calls = 0;
  got = client.GetStream(
      srv.BaseURL() + "/empty",
      [&](long s) -> Status {
        ++calls;
        EXPECT_EQ(s, 200);
        return Ok();
      },
      [](std::string_view) { return Ok(); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(calls, 1);
}

TEST(HttpClientTest, SinkErrorIsReturnedUnchanged) {
  devcloud::Server cloud;
  ASSERT_TRUE(cloud.Start());
  HttpClient client(5s);
  auto got = client.GetStream(
      cloud.BaseURL() + "/api/version", {},
      [](std::string_view) -> Status { return Fail("write /x/file: no space left on device"); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "write /x/file: no space left on device");
}

TEST(HttpClientTest, OverallTimeoutCoversASlowAnswer) {
  devcloud::Server cloud;
  ASSERT_TRUE(cloud.Start());
  cloud.SetFault("/api/heartbeat", devcloud::Fault{.DelayMs = 20000});
  HttpClient client(200ms);
  auto resp = client.PostJSON(cloud.BaseURL() + "/api/heartbeat", "{}");
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::Timeout)) << resp.error().message();
  EXPECT_NE(resp.error().message().find("timed out"), std::string::npos) << resp.error().message();
}

TEST(HttpClientTest, StopAbortsAWaitingRequestAtOnce) {
  Gate gate;
  std::atomic<bool> arrived{false};
  testsupport::LoopbackServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    gate.Wait(30s);
    res.set_content("late", "text/plain");
  });
  ASSERT_GT(srv.Start(), 0);

  std::stop_source stop;
  Result<HttpResponse> resp = Fail("not run");
  std::thread caller([&] {
    HttpClient client(0ms);  // no time-out: only the stop can end it
    resp = client.Get(srv.BaseURL() + "/slow", stop.get_token());
  });
  while (!arrived) std::this_thread::yield();
  const auto stoppedAt = std::chrono::steady_clock::now();
  stop.request_stop();
  caller.join();
  const auto took = std::chrono::steady_clock::now() - stoppedAt;
  gate.Open();

  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::Cancelled)) << resp.error().message();
  // libcurl's own progress calls may be a second apart while the peer is silent; the wake-up
  // must not wait for them.
  EXPECT_LT(took, 900ms);
}

TEST(HttpClientTest, AStopRequestedBeforeTheCallSendsNothing) {
  devcloud::Server cloud;
  ASSERT_TRUE(cloud.Start());
  std::stop_source stop;
  stop.request_stop();
  HttpClient client(5s);
  auto resp = client.PostJSON(cloud.BaseURL() + "/api/heartbeat", "{}", stop.get_token());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::Cancelled));
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST(HttpClientTest, TransportFailuresCarryLibcurlsText) {
  // A port that was free a moment ago refuses the connection.
  int port = 0;
  {
    testsupport::LoopbackServer srv;
    port = srv.Start();
    ASSERT_GT(port, 0);
  }
  HttpClient client(5s);
  auto resp = client.Get("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message().find("127.0.0.1"), std::string::npos) << resp.error().message();

  auto bad = client.Get("ftp://127.0.0.1/x");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().empty());
}

TEST(HttpClientTest, ALongLivedClientReusesItsConnection) {
  std::mutex mu;
  std::vector<int> remotePorts;
  testsupport::LoopbackServer srv;
  srv.server().Get("/ping", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    remotePorts.push_back(req.remote_port);
    res.set_content("pong", "text/plain");
  });
  ASSERT_GT(srv.Start(), 0);
  HttpClient client(5s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Get(srv.BaseURL() + "/ping"));
  std::lock_guard lock(mu);
  ASSERT_EQ(remotePorts.size(), 3u);
  EXPECT_EQ(remotePorts[0], remotePorts[1]);
  EXPECT_EQ(remotePorts[1], remotePorts[2]);
}

TEST(HttpClientTest, InMemoryBodiesAreCutAtTheCap) {
  const std::string big(HttpClient::kMaxBodyBytes + 4096, 'x');
  testsupport::LoopbackServer srv;
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");
  });
  ASSERT_GT(srv.Start(), 0);
  HttpClient client(10s);
  auto resp = client.Get(srv.BaseURL() + "/big");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body.size(), HttpClient::kMaxBodyBytes);
}

TEST(HttpClientTest, CloudURLDropsEveryTrailingSlashOfTheBase) {
  const struct {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://cloud.example", "https://cloud.example/api/resolve"},
      {"https://cloud.example/", "https://cloud.example/api/resolve"},
      {"https://cloud.example///", "https://cloud.example/api/resolve"},
      {"https://cloud.example/v2/", "https://cloud.example/v2/api/resolve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(CloudURL(c.base, "/api/resolve"), c.want);
  }
}

TEST(HttpClientTest, ResolveURLReferenceFollowsRfc3986) {
  const struct {
    const char* base;
    const char* ref;
    const char* want;  // nullptr: an error
  } cases[] = {
      // A path from the root keeps only the base's scheme and authority.
      {"https://cloud.example/prefix/api", "/releases/x.exe", "https://cloud.example/releases/x.exe"},
      {"https://cloud.example:8443/prefix/", "/releases/x.exe", "https://cloud.example:8443/releases/x.exe"},
      // An absolute URL is used unchanged.
      {"https://cloud.example/prefix/", "https://cdn.example/r/x.exe?sig=1", "https://cdn.example/r/x.exe?sig=1"},
      // Relative paths are merged with the base's path (its last segment is dropped).
      {"https://cloud.example/prefix/", "x.exe", "https://cloud.example/prefix/x.exe"},
      {"https://cloud.example/prefix", "x.exe", "https://cloud.example/x.exe"},
      {"https://cloud.example/a/b/", "../x.exe", "https://cloud.example/a/x.exe"},
      {"https://cloud.example", "x.exe", "https://cloud.example/x.exe"},
      // A query of the reference is kept.
      {"https://cloud.example/p/", "dl?v=2", "https://cloud.example/p/dl?v=2"},
      // Nothing to resolve against.
      {"not a url", "/x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    auto got = ResolveURLReference(c.base, c.ref);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(HttpClientTest, CheckRequestURLRefusesUnusableURLs) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://cloud.example/api/heartbeat", true},
      {"http://127.0.0.1:8080/api/heartbeat", true},
      {"/api/heartbeat", false},
      {"https://cloud.example:99999/api/heartbeat", false},
      {"https://clo ud.example/api/heartbeat", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = CheckRequestURL(c.url);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_FALSE(st.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace connector
