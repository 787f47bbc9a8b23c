// What fleet::fail costs against the Redis round trip it cannot avoid: a
// bare hiredis INCR to the same server, timed in the same run, alternating
// in blocks so that both see the same machine; then both again from 16
// threads at once, with their latency percentiles.
//
// Usage: gatewarden-fleet-bench [operations, default 20000], with
// GATEWARDEN_FLEET_REDIS_URL=redis://user:password@host:port set.
// The user must be the ACL user of the fleet "bench" (scripts/bench-fleet
// starts such a server on loopback).  The fleet never bans here: its limit
// is out of reach.

#include <hiredis/hiredis.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gatewarden_fleet.hpp"
#include "redis_connection.hpp"
#include "redis_url.hpp"
#include "temp_dir.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int block = 1000;
constexpr int threads = 16;
const char* const fleet_name = "bench";

struct figures {
  std::vector<double> micros;  // one per operation
  double seconds = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

void report(const char* what, const figures& f) {
  std::printf("%-34s mean %7.1f us  p50 %7.1f us  p99 %7.1f us  %8.0f ops/s\n",
              what, mean(f.micros), percentile(f.micros, 0.5),
              percentile(f.micros, 0.99),
              static_cast<double>(f.micros.size()) / f.seconds);
}

template <typename Operation>
void time_block(Operation&& operation, int count, figures& f) {
  const auto block_start = clock_type::now();
  for (int i = 0; i < count; ++i) {
    const auto start = clock_type::now();
    operation();
    f.micros.push_back(
        std::chrono::duration<double, std::micro>(clock_type::now() - start)
            .count());
  }
  f.seconds +=
      std::chrono::duration<double>(clock_type::now() - block_start).count();
}

dovrik::redis_context bare_connection(const dovrik::redis_endpoint& endpoint) {
  std::string problem;
  dovrik::redis_context context = dovrik::connect_redis(endpoint, problem);
  if (!context) throw std::runtime_error(problem);
  return context;
}

void bare_incr(redisContext* context, const std::string& key) {
  const dovrik::redis_reply reply = dovrik::run_command(context, {"INCR", key});
  if (!reply || reply->type != REDIS_REPLY_INTEGER)
    throw std::runtime_error("INCR failed");
}

void fleet_fail(dovrik::fleet& member, const std::string& ip) {
  if (!member.fail(ip) || !member.connected())
    throw std::runtime_error("fleet::fail went local");
}

}  // namespace

int main(int argc, char** argv) {
  // Read before any thread starts.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* url = std::getenv("GATEWARDEN_FLEET_REDIS_URL");
  dovrik::redis_endpoint endpoint;
  if (url == nullptr || !dovrik::parse_redis_url(url, endpoint).empty()) {
    std::fprintf(
        stderr,
        "set GATEWARDEN_FLEET_REDIS_URL to redis://user:password@host:port\n");
    return 2;
  }
  const int operations = argc > 1 ? std::max(std::atoi(argv[1]), block) : 20000;

  try {
    const gatewarden_support::temp_dir files("/tmp", "gatewarden-fleet-bench");
    dovrik::gatewarden warden(60, 30, UINT32_MAX, files.file("bans.db"));
    dovrik::fleet member(warden, url, fleet_name, 30, UINT32_MAX);
    for (int i = 0; i < 250 && !member.connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!member.connected())
      throw std::runtime_error("the fleet did not connect");

    const std::string bare_key =
        std::string("gatewarden:") + fleet_name + ":fail:bare";
    const dovrik::redis_context bare = bare_connection(endpoint);
    // Warm up both: the script cache, the pool, the server's key.
    for (int i = 0; i < 100; ++i) {
      bare_incr(bare.get(), bare_key);
      fleet_fail(member, "192.0.2.1");
    }

    figures bare_one;
    figures fleet_one;
    for (int done = 0; done < operations; done += block) {
      time_block([&] { bare_incr(bare.get(), bare_key); }, block, bare_one);
      time_block([&] { fleet_fail(member, "192.0.2.1"); }, block, fleet_one);
    }
    std::printf("one thread, %d operations each, alternating blocks of %d:\n",
                operations, block);
    report("bare hiredis INCR", bare_one);
    report("fleet::fail", fleet_one);
    std::printf(
        "fleet::fail / INCR, mean: %.2fx  p50: %.2fx\n",
        mean(fleet_one.micros) / mean(bare_one.micros),
        percentile(fleet_one.micros, 0.5) / percentile(bare_one.micros, 0.5));

    const int each = operations / threads;
    for (const bool fleet_side : {false, true}) {
      std::vector<figures> per_thread(threads);
      std::vector<dovrik::redis_context> contexts;
      if (!fleet_side) {
        for (int t = 0; t < threads; ++t)
          contexts.push_back(bare_connection(endpoint));
      }
      std::vector<std::thread> workers;
      workers.reserve(threads);
      const auto start = clock_type::now();
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          const std::string ip = "198.51.100." + std::to_string(t + 1);
          const std::string key = bare_key + std::to_string(t);
          if (fleet_side) {
            time_block([&] { fleet_fail(member, ip); }, each, per_thread[t]);
          } else {
            time_block([&] { bare_incr(contexts[t].get(), key); }, each,
                       per_thread[t]);
          }
        });
      }
      for (std::thread& worker : workers) worker.join();
      figures all;
      all.seconds =
          std::chrono::duration<double>(clock_type::now() - start).count();
      for (const figures& f : per_thread)
        all.micros.insert(all.micros.end(), f.micros.begin(), f.micros.end());
      if (!fleet_side)
        std::printf("%d threads, %d operations each:\n", threads, each);
      report(fleet_side ? "fleet::fail" : "bare hiredis INCR (context each)",
             all);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gatewarden-fleet-bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
