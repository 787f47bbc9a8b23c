// The manager's banning thread: fail() and ban() queue their bans, and the
// thread hands every ban queued so far to one batch, so that one write of the
// ban file, one firewall transaction and one cut of connections serve them
// all, off the callers' threads.

#ifndef GATEWARDEN_BAN_QUEUE_HPP_
#define GATEWARDEN_BAN_QUEUE_HPP_

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/control_protocol.hpp"

namespace dovrik {

// A ban recorded in the manager's list and waiting for its batch.
struct queued_ban {
  uint64_t id = 0;      // its entry in the ban list
  std::string ip;       // as asked for
  std::string target;   // the address or network to ban
  std::string key;      // target's address_key()
  int64_t seconds = 0;  // how long its rule is to stand
  // Who asked, for the log: the cause, the control socket's peer or -1, the
  // failures that reached the limit or 0.
  const char* cause = "api";
  long long uid = -1;
  uint32_t failures = 0;
  // Which ban of its client in a row it is, and when that ends; for the
  // history of repeat offenders.
  uint32_t count = 0;
  time_t end = 0;
  ban_outcome outcome = ban_outcome::not_recorded;  // set by the batch
};

// Neither copyable nor movable: it owns a thread, and callers wait on its
// lock.
class ban_queue {
 public:
  // work gets the bans of one batch, in the order they were queued, and sets
  // each one's outcome; what it throws is swallowed, leaving the outcomes as
  // they are.  Starts the thread; throws std::system_error when it cannot.
  explicit ban_queue(std::function<void(std::vector<queued_ban>&)> work);

  // Runs the bans queued so far, in one batch after the one under way, then
  // ends the thread: blocks for at most two batches.
  ~ban_queue();

  ban_queue(const ban_queue&) = delete;
  ban_queue& operator=(const ban_queue&) = delete;
  ban_queue(ban_queue&&) = delete;
  ban_queue& operator=(ban_queue&&) = delete;

  // Queues ban and returns at once.  Any thread.
  void push(queued_ban ban);

  // Queues ban and returns its outcome once its batch has run: after the
  // batch under way, if any, and its own.  Any thread but the banning one.
  ban_outcome run(queued_ban ban);

  // Returns once every ban queued before the call has had its batch.  Any
  // thread but the banning one; blocks for at most two batches.
  void wait();

 private:
  struct waiter {
    bool done = false;  // guarded by mtx_
    ban_outcome outcome = ban_outcome::not_recorded;
  };
  struct entry {
    queued_ban ban;
    waiter* waiting = nullptr;  // the caller of run(), or null
  };
  void serve();

  const std::function<void(std::vector<queued_ban>&)> work_;
  std::mutex mtx_;
  std::condition_variable queued_;
  std::condition_variable batch_done_;
  std::vector<entry> queue_;  // guarded by mtx_
  // How many bans were queued, and how many of them had their batch.
  uint64_t queued_count_ = 0;  // guarded by mtx_
  uint64_t done_count_ = 0;    // guarded by mtx_
  bool stopping_ = false;      // guarded by mtx_
  std::thread thread_;         // last: it starts once the rest is made
};

}  // namespace dovrik

#endif  // GATEWARDEN_BAN_QUEUE_HPP_
