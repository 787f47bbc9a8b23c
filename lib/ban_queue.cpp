/*
 * Gathers bans from many threads into batches and runs them on one thread. push(), run() and
 * wait() touch the queue and its counters under mtx_; serve() takes the whole queue, works on it
 * unlocked, then publishes the outcomes under the lock and wakes the waiting callers.
 */
#include "ban_queue.hpp"

#include <utility>

#include "forget_lock.hpp"

namespace dovrik {

ban_queue::ban_queue(std::function<void(std::vector<queued_ban>&)> work)
    : work_(std::move(work)), thread_(&ban_queue::serve, this) {}

ban_queue::~ban_queue() {
  {
    const std::lock_guard<std::mutex> lock(mtx_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
  forget_lock(mtx_);
}

void ban_queue::push(queued_ban ban) {
  {
    const std::lock_guard<std::mutex> lock(mtx_);
    queue_.push_back(entry{std::move(ban), nullptr});
    ++queued_count_;
  }
  queued_.notify_one();
}

ban_outcome ban_queue::run(queued_ban ban) {
  waiter mine;
  std::unique_lock<std::mutex> lock(mtx_);
  queue_.push_back(entry{std::move(ban), &mine});
  ++queued_count_;
  queued_.notify_one();
  // serve() writes to mine, on this stack frame, through the queued pointer, so the call must not
  // return before done is set.
  batch_done_.wait(lock, [&mine] { return mine.done; });
  return mine.outcome;
}

void ban_queue::wait() {
  std::unique_lock<std::mutex> lock(mtx_);
  const uint64_t queued = queued_count_;
  // With 5 queued and 3 done it waits for the count to reach 5; bans pushed meanwhile do not
  // prolong it, as batches keep the queue's order.
  batch_done_.wait(lock, [this, queued] { return done_count_ >= queued; });
}

void ban_queue::serve() {
  std::unique_lock<std::mutex> lock(mtx_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with nothing left to ban
    std::vector<entry> batch;
    // Leaves queue_ empty, so bans queued while work_ runs form the next batch.
    batch.swap(queue_);
    lock.unlock();
    std::vector<queued_ban> bans;
    try {
      bans.reserve(batch.size());
      for (entry& queued : batch) bans.push_back(std::move(queued.ban));
      work_(bans);
    } catch (...) {
      // Exhausted memory: nobody may wait forever for the batch.
    }
    lock.lock();
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (batch[i].waiting != nullptr) {
        // When reserve() throws, bans is empty and the caller gets not_recorded.
        batch[i].waiting->outcome =
            i < bans.size() ? bans[i].outcome : ban_outcome::not_recorded;
        batch[i].waiting->done = true;
      }
    done_count_ += batch.size();
    batch_done_.notify_all();
  }
}

}  // namespace dovrik
