// Threads for the provider's callbacks (and, in a pool of their own, for the answers of reads
// that fetches kept). Every task starts at once on a thread of its own (an idle one or a new
// one), so a callback that blocks for minutes never delays another. Idle threads linger for a
// while, then end.
#pragma once

#include <functional>
#include <memory>

namespace velto::cloudfiles::detail {

class CallbackPool {
 public:
  CallbackPool();
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;
  // Idle threads end; running tasks finish on their own threads, which end afterwards.
  ~CallbackPool();

  void submit(std::function<void()> task);

  struct Shared;  // shared with the threads, which may outlive the pool

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velto::cloudfiles::detail
