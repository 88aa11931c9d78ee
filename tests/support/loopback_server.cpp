#include "tests/support/loopback_server.h"

namespace testsupport {

int LoopbackServer::Start() {
  svr_.set_tcp_nodelay(true);
  port_ = svr_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return 0;
  // The socket listens from here on; the accept loop may start a moment later.
  thread_ = std::thread([this] {
    svr_.listen_after_bind();
    done_ = true;
  });
  return port_;
}

void LoopbackServer::Stop() {
  if (!thread_.joinable()) return;
  // httplib ignores a stop that comes before its accept loop has started.
  while (!svr_.is_running() && !done_) std::this_thread::yield();
  svr_.stop();
  thread_.join();
}

}  // namespace testsupport
