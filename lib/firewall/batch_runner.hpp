// Runs one piece of work for many callers at once: while a batch runs, the
// items of further callers queue, and the next batch takes all of them.

#ifndef GATEWARDEN_BATCH_RUNNER_HPP_
#define GATEWARDEN_BATCH_RUNNER_HPP_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace dovrik {

template <typename Item>
class batch_runner {
 public:
  // work gets the items of one batch, in the order they came, and may change
  // them (to hand back a result); an exception it throws is swallowed, so
  // work reports failures in the items.
  explicit batch_runner(std::function<void(const std::vector<Item*>&)> work)
      : work_(std::move(work)) {}

  batch_runner(const batch_runner&) = delete;
  batch_runner& operator=(const batch_runner&) = delete;
  batch_runner(batch_runner&&) = delete;
  batch_runner& operator=(batch_runner&&) = delete;

  // Returns once a batch that held item has run: after the batch that runs
  // when it comes, if any, and its own.  Any thread.
  void run(Item& item) {
    waiting mine{&item};
    std::unique_lock<std::mutex> lock(mtx_);
    queue_.push_back(&mine);
    while (!mine.done) {
      if (running_) {
        batch_done_.wait(lock);
        continue;
      }
      // This caller runs the batch for everybody who queued meanwhile.
      running_ = true;
      std::vector<waiting*> batch;
      batch.swap(queue_);
      lock.unlock();
      try {
        std::vector<Item*> items;
        items.reserve(batch.size());
        for (const waiting* entry : batch) items.push_back(entry->item);
        work_(items);
      } catch (...) {
        // Exhausted memory: nobody may wait forever for the batch.
      }
      lock.lock();
      for (waiting* entry : batch) entry->done = true;
      running_ = false;
      batch_done_.notify_all();
    }
  }

 private:
  struct waiting {
    Item* item;
    bool done = false;  // guarded by mtx_
  };

  const std::function<void(const std::vector<Item*>&)> work_;
  std::mutex mtx_;
  std::condition_variable batch_done_;
  std::vector<waiting*> queue_;  // guarded by mtx_
  bool running_ = false;         // guarded by mtx_
};

}  // namespace dovrik

#endif  // GATEWARDEN_BATCH_RUNNER_HPP_
