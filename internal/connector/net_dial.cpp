#include "internal/connector/net_dial.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace connector {

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<hostPort> splitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) { return Failf("address {}: {}", address, why); };
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port in address");
    const std::string_view host = address.substr(1, close - 1);
    const std::string_view port = address.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return bad("too many colons in address");
    return hostPort{std::string(host), std::string(port)};
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  const std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected bracket in address");
  return hostPort{std::string(host), std::string(address.substr(colon + 1))};
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Go's dialer: a second family starts this long after the first, and an address is given at
// least this long when there is that much time left.
constexpr auto kFallbackDelay = std::chrono::milliseconds(300);
constexpr auto kSaneMinimum = std::chrono::seconds(2);

Error timeoutError() { return Error("i/o timeout", ErrorKind::Timeout); }

// The addresses of one family in turn, each with its share of the time that is left.
Status dialSerial(const std::vector<dialTarget>& targets, SteadyClock::time_point deadline, std::stop_token stop) {
  std::optional<Error> first;
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      if (!first) first = timeoutError();
      break;
    }
    const auto remaining = deadline - now;
    auto share = remaining / static_cast<long>(targets.size() - i);
    if (share < kSaneMinimum) share = std::min<SteadyClock::duration>(kSaneMinimum, remaining);
    auto st = connectDialTarget(targets[i], now + share, stop);
    if (st) return Ok();
    if (!first) first = st.error();
    if (stop.stop_requested()) break;
  }
  return Fail(first.value_or(Error("no suitable address found")));
}

}  // namespace

Status dialTargets(const std::vector<dialTarget>& targets, SteadyClock::time_point deadline) {
  if (targets.empty()) return Fail("no suitable address found");
  std::vector<dialTarget> primaries, fallbacks;
  for (const auto& t : targets) (t.family == targets.front().family ? primaries : fallbacks).push_back(t);
  if (fallbacks.empty()) return dialSerial(primaries, deadline, {});

  // Both families race; the first connection wins and the other attempt is stopped.
  struct race {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> primary, fallback;
  } r;
  std::stop_source stopAll;
  auto runner = [&](const std::vector<dialTarget>& list, std::optional<Status> race::*slot) {
    return [&, slot](std::stop_token) {
      Status st = dialSerial(list, deadline, stopAll.get_token());
      {
        std::lock_guard lock(r.mu);
        r.*slot = std::move(st);
      }
      r.cv.notify_all();
    };
  };
  auto succeeded = [&] { return (r.primary && *r.primary) || (r.fallback && *r.fallback); };
  Status outcome = Ok();
  {
    std::jthread primary(runner(primaries, &race::primary));
    std::jthread fallback;
    std::unique_lock lock(r.mu);
    const auto fallbackAt = std::min(deadline, SteadyClock::now() + kFallbackDelay);
    // A primary that fails early (refused) starts the fallback at once.
    r.cv.wait_until(lock, fallbackAt, [&] { return r.primary.has_value(); });
    if (!succeeded()) {
      lock.unlock();
      fallback = std::jthread(runner(fallbacks, &race::fallback));
      lock.lock();
      r.cv.wait(lock, [&] { return succeeded() || (r.primary && r.fallback); });
    }
    if (!succeeded()) outcome = *r.primary;
    lock.unlock();
    stopAll.request_stop();
  }  // both attempts have ended here
  return outcome;
}

Status DialTCP(std::string_view address, std::chrono::milliseconds timeout) {
  auto fail = [&](const Error& cause) { return Fail(Wrap(fmt::format("dial tcp {}", address), cause)); };
  auto hp = splitHostPort(address);
  if (!hp) return Fail(hp.error());
  if (!dialAvailable()) return fail(Error("winsock is not available"));
  const auto deadline = SteadyClock::now() + timeout;
  if (timeout.count() <= 0) return fail(timeoutError());
  auto targets = resolveDialTargets(*hp, deadline);
  if (!targets) return fail(targets.error());
  if (auto st = dialTargets(*targets, deadline); !st) return fail(st.error());
  return Ok();
}

}  // namespace connector
