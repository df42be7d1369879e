/*
 * Runs one provider request as a small state machine: Pending, then Ending, then Succeeded or
 * Failed. Whichever thread moves it out of Pending under mutex_ calls begin_end_locked, drops its
 * locks and runs finish_end, which cleans up, calls the hook and wakes waiters. For a fetch,
 * transfer_data writes blocks, records them in the coverage and answers the reads they satisfy;
 * once the coverage spans the file, complete_fetch marks it hydrated. Time-outs have no thread
 * here: wait and expire_if_stalled detect them by comparing the clock with the last progress.
 */
#include "operation.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "entry_state.h"
#include "system_error.h"

namespace velto::cloudfiles::detail {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<Error> refused_transfer(std::string_view why) {
  return velto::fail(fmt::format("Transfert refusé : {}", why));
}

std::unexpected<Error> refused_answer(std::string_view why) {
  return velto::fail(fmt::format("Réponse refusée : {}", why));
}

}  // namespace

std::string status_text(Status status) {
  switch (status) {
    case Status::Success:
      return "succès";
    case Status::InvalidRequest:
      return "requête invalide";
    case Status::NetworkUnavailable:
      return "réseau indisponible";
    case Status::RequestAborted:
      return "requête interrompue";
    case Status::AccessDenied:
      return "accès refusé";
    case Status::NameCollision:
      return "nom déjà pris";
    case Status::Unsuccessful:
      return "échec du fournisseur";
  }
  return "statut inconnu";
}

std::string duration_text(std::chrono::milliseconds duration) {
  // 60000 ms gives "60 s", while 1500 ms stays "1500 ms" rather than being rounded.
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

// The time-out runs from construction. The target, locks and end hook stay empty, which finish_end
// allows for.
Operation::Operation(OperationKind kind, std::chrono::milliseconds timeout)
    : kind_(kind), timeout_(timeout), last_progress_(Clock::now()) {}

Operation::Operation(FetchTarget target, std::chrono::milliseconds timeout,
                     std::shared_ptr<ContentLocks> locks, EndHook on_end)
    : kind_(OperationKind::Fetch),
      timeout_(timeout),
      target_(std::move(target)),
      locks_(std::move(locks)),
      on_end_(std::move(on_end)),
      last_progress_(Clock::now()) {}

Operation::~Operation() = default;

// Needs mutex_ held and the state still Pending. Leaving Pending makes the other deciders back
// off, so one thread alone goes on to finish_end.
void Operation::begin_end_locked(bool succeeded, std::string reason, int code) {
  state_ = State::Ending;
  succeeded_ = succeeded;
  failure_ = std::move(reason);
  failure_code_ = code;
}

void Operation::finish_end() {
  const bool succeeded = succeeded_;  // set before Ending, read only by this thread since
  if (kind_ == OperationKind::Fetch && !succeeded && target_.fd) {
    // A dehydrated file takes no space: what was written goes again. (Nothing else writes
    // into a dehydrated file, and no new fetch of it starts before this one is finished; a
    // transfer's write or a read of a written range under way finishes first.) The placeholder
    // keeps its own times.
    std::unique_lock quiet(data_guard_);
    // The content is freed before the times are set, because changing the content can itself move
    // the write time.
    free_content(target_.fd.get());
    const struct timespec times[2] = {target_.access_time, target_.write_time};
    ::futimens(target_.fd.get(), times);
    const auto entry = EntryRef::descriptor(target_.fd.get());
    EntryState state = read_state(entry);
    if (state.fetching) {
      state.fetching = false;
      write_state(entry, state);
    }
  }
  if (on_end_) on_end_(*this, succeeded);
  std::vector<PendingRead> reads;
  Result<void> outcome;
  {
    std::lock_guard lock(mutex_);
    // The final state is published and the kept reads are taken under one lock. A read added
    // concurrently is either in the list already and answered below, or sees the finished state
    // and is answered by add_pending_read, so none is lost or answered twice.
    state_ = succeeded ? State::Succeeded : State::Failed;
    changed_.notify_all();
    reads.swap(pending_reads_);
    if (!succeeded) outcome = velto::fail(failure_);
  }
  for (auto& read : reads) read.answer(outcome);
}

void Operation::add_pending_read(PendingRead read) {
  Result<void> outcome;
  {
    std::lock_guard lock(mutex_);
    // A whole-file read is not satisfied by its own range being written; it stays until the fetch
    // ends. A read arriving during Ending is kept too, and finish_end answers it.
    const bool written =
        state_ == State::Pending && !read.whole_file && written_locked(read.offset, read.length);
    if (!finished_locked() && !written) {
      pending_reads_.push_back(std::move(read));
      return;
    }
    if (state_ == State::Failed) outcome = velto::fail(failure_);
  }
  read.answer(outcome);
}

bool Operation::written_locked(std::uint64_t offset, std::uint64_t length) const {
  // The range is cut at the end of the file. With a size of 10000, a read of 4096 bytes at 8192
  // needs just [8192, 10000), and one starting at 12000 shrinks to an empty range.
  const std::uint64_t end = std::min(target_.size, offset + length);  // offsets are off_t
  return coverage_.covers(std::min(offset, end), end);
}

// Compacts the list in place and keeps the remaining reads in arrival order, which awaited_offset
// depends on when it takes the last one.
std::vector<PendingRead> Operation::take_written_reads_locked() {
  std::vector<PendingRead> written;
  auto kept = pending_reads_.begin();
  for (auto it = pending_reads_.begin(); it != pending_reads_.end(); ++it) {
    if (!it->whole_file && written_locked(it->offset, it->length)) {
      written.push_back(std::move(*it));
    } else {
      // Skips moving an element onto itself while nothing has been removed yet.
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
  }
  pending_reads_.erase(kept, pending_reads_.end());
  return written;
}

std::optional<ssize_t> Operation::read_written(std::uint64_t offset, std::size_t length,
                                               char* buffer) {
  if (kind_ != OperationKind::Fetch) return std::nullopt;
  // Taken before the mutex, as the lock order demands, and held through pread, so that a failed
  // end cannot free the range between the check and the read.
  std::shared_lock reading(data_guard_);
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Pending || !written_locked(offset, length)) return std::nullopt;
    served_reads_ = true;
  }
  return ::pread(target_.fd.get(), buffer, length, static_cast<off_t>(offset));
}

bool Operation::served_reads() const {
  std::lock_guard lock(mutex_);
  return served_reads_;
}

Clock::time_point Operation::deadline() const {
  std::lock_guard lock(mutex_);
  // A completing fetch has no deadline either: its data is complete, and what remains does not
  // depend on the provider.
  if (state_ != State::Pending || completing_) return Clock::time_point::max();
  return last_progress_ + timeout_;
}

void Operation::expire_if_stalled() {
  {
    std::lock_guard lock(mutex_);
    if (!stalled_locked(Clock::now())) return;
    begin_end_locked(false, stall_text(), EIO);
  }
  finish_end();
}

std::string Operation::stall_text() const {
  return fmt::format("aucune réponse du fournisseur depuis {}", duration_text(timeout_));
}

bool Operation::fetch_ready_locked() const {
  // An empty file has no bytes to wait for, so the return of its callback is what makes it ready.
  // A file with content can be ready while its callback is still running.
  return kind_ == OperationKind::Fetch && state_ == State::Pending && !completing_ &&
         coverage_.covers(0, target_.size) && (target_.size > 0 || callback_returned_);
}

bool Operation::stalled_locked(Clock::time_point now) const {
  // Once every byte is here the fetch is completing, whatever its callback still does.
  return state_ == State::Pending && !completing_ && now >= last_progress_ + timeout_;
}

// The inner scope releases the three locks before finish_end runs. That call locks the mutex
// again, and after a failure the data guard too, so holding either one here would deadlock.
void Operation::complete_fetch() {
  {
    std::unique_lock content(locks_->of(target_.key));
    std::unique_lock no_writes(data_guard_);  // a write under way would change the times again
    std::unique_lock lock(mutex_);
    if (state_ != State::Pending) return;  // freed or replaced meanwhile: the mount ended it
    const struct timespec times[2] = {target_.access_time, target_.write_time};
    ::futimens(target_.fd.get(), times);
    auto entry = EntryRef::descriptor(target_.fd.get());
    EntryState state = read_state(entry);
    if (!state.placeholder) {
      begin_end_locked(false, "le fichier n'est plus un fantôme", EIO);
    } else {
      state.hydrated = true;
      // A non-zero result is an errno. Its text goes into the failure reason, while the program's
      // call gets EIO.
      if (int code = write_state(entry, state)) {
        begin_end_locked(false, errno_text(code), EIO);
      } else {
        begin_end_locked(true, {}, 0);
      }
    }
  }
  finish_end();
}

Result<void> Operation::transfer_data(std::uint64_t offset, ByteView data) {
  if (kind_ != OperationKind::Fetch) return refused_transfer("ce ticket n'attend pas de données");
  const std::uint64_t length = data.size();
  // Written outside the mutex, so that reads of written ranges go on meanwhile; under the data
  // guard, so that an end waits for the write before it frees or completes anything.
  std::shared_lock writing(data_guard_);
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Pending) {
      return refused_transfer(
          fmt::format("requête terminée ({})", failure_.empty() ? "servie" : failure_));
    }
    if (offset % kTransferBlock != 0) {
      return refused_transfer(fmt::format("décalage {} non aligné sur 4 096 octets", offset));
    }
    // The first test keeps the subtraction from wrapping, and comparing this way avoids an
    // overflow of offset + length.
    if (offset > target_.size || length > target_.size - offset) {
      return refused_transfer(
          fmt::format("données au-delà de la fin du fichier ({} octets)", target_.size));
    }
    // A partial block is accepted only as the file's tail. With a size of 10000, 1808 bytes at
    // 8192 pass because they end at 10000, but 1000 bytes at 4096 are refused.
    if (length % kTransferBlock != 0 && offset + length != target_.size) {
      return refused_transfer(
          fmt::format("longueur {} non multiple de 4 096 octets avant la fin du fichier", length));
    }
  }
  int error = 0;
  // pwrite may write less than asked, so the loop continues from where it stopped. An interrupted
  // call is retried, and a result of 0 becomes EIO instead of looping forever.
  for (std::size_t written = 0; written < data.size();) {
    ssize_t n = ::pwrite(target_.fd.get(), data.data() + written, data.size() - written,
                         static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  bool complete = false;
  bool failed = false;
  std::vector<PendingRead> answered;
  {
    std::lock_guard lock(mutex_);
    // The mutex was not held during the write, so a time-out, cancel or refusal may have decided
    // the end since the first check.
    if (state_ != State::Pending) {
      // Ended meanwhile: its end frees this write too.
      return refused_transfer(
          fmt::format("requête terminée ({})", failure_.empty() ? "servie" : failure_));
    }
    if (error != 0) {
      begin_end_locked(false, errno_text(error), EIO);
      failed = true;
    } else {
      // Recorded only after the whole write succeeded, so that a reader who finds the range
      // covered finds its bytes in the file.
      coverage_.add(offset, offset + length);
      last_progress_ = Clock::now();
      answered = take_written_reads_locked();
      complete = fetch_ready_locked();
      // Set under the same lock as the readiness check, so that one thread alone calls
      // complete_fetch. It also stops the time-out from firing.
      if (complete) completing_ = true;
    }
  }
  // finish_end and complete_fetch lock this guard exclusively, so this thread must give up its
  // shared hold first or it would block on itself.
  writing.unlock();
  if (failed) {
    finish_end();
    return velto::fail(fmt::format("Écriture des données : {}", errno_text(error)));
  }
  // Answered before completion, so these reads need not wait for the state change, and with no
  // lock held here, since an answer may come back to read_written.
  for (auto& read : answered) read.answer({});
  if (complete) complete_fetch();
  return {};
}

Result<void> Operation::transfer_failure(Status status) {
  if (kind_ != OperationKind::Fetch) return refused_answer("ce ticket n'attend pas de données");
  if (status == Status::Success) return refused_answer("un refus demande un statut d'échec");
  {
    std::unique_lock lock(mutex_);
    // The test does not look at completing_: a refusal can still win just before complete_fetch
    // takes its locks, and complete_fetch then returns on finding the state changed.
    if (state_ != State::Pending) return refused_answer("requête terminée");
    begin_end_locked(false, fmt::format("refusé par le fournisseur : {}", status_text(status)),
                     EIO);
  }
  finish_end();
  return {};
}

// The two figures are not used; the call itself counts as a sign of life and restarts the
// time-out.
Result<void> Operation::report_progress(std::uint64_t, std::uint64_t) {
  if (kind_ != OperationKind::Fetch) return refused_answer("ce ticket n'attend pas de données");
  std::unique_lock lock(mutex_);
  if (state_ != State::Pending) return refused_answer("requête terminée");
  last_progress_ = Clock::now();
  return {};
}

std::optional<std::uint64_t> Operation::awaited_offset() const {
  std::lock_guard lock(mutex_);
  if (state_ != State::Pending || pending_reads_.empty()) return std::nullopt;
  return pending_reads_.back().offset;  // kept in the order they came
}

// Unlike a failed fetch, which reports EIO, a refusal here reaches the program as the errno chosen
// by refusal_errno, for example EEXIST for a name collision.
Result<void> Operation::acknowledge(Status status) {
  if (kind_ == OperationKind::Fetch) return refused_answer("ce ticket attend des données");
  {
    std::unique_lock lock(mutex_);
    if (state_ != State::Pending) return refused_answer("requête terminée");
    if (status == Status::Success) {
      begin_end_locked(true, {}, 0);
    } else {
      begin_end_locked(false, fmt::format("refusé par le fournisseur : {}", status_text(status)),
                       refusal_errno(status));
    }
  }
  finish_end();
  return {};
}

void Operation::callback_returned() {
  bool complete = false;
  {
    std::unique_lock lock(mutex_);
    callback_returned_ = true;
    // Does nothing for a fetch still missing data, which stays pending for later transfers, or for
    // one already completing, since fetch_ready_locked is false for both.
    complete = fetch_ready_locked();
    if (complete) completing_ = true;
  }
  if (complete) complete_fetch();
}

void Operation::fail(std::string reason, int code) {
  end_from_outside(std::move(reason), code, false);
}

void Operation::cancel(std::string reason) { end_from_outside(std::move(reason), EIO, true); }

void Operation::end_from_outside(std::string reason, int code, bool cancelled) {
  {
    std::unique_lock lock(mutex_);
    if (state_ == State::Ending) {
      // Another thread finishes this end; its end needs no lock the caller may hold.
      changed_.wait(lock, [this] { return finished_locked(); });
      return;
    }
    if (state_ != State::Pending) return;
    begin_end_locked(false, std::move(reason), code);
    // Set before the mutex is released, so the end hook run by finish_end already sees it.
    cancelled_ = cancelled;
  }
  finish_end();
}

bool Operation::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::string Operation::failure_reason() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

Result<void> Operation::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!finished_locked()) {
    // Gives up this wait alone; the operation stays as it is for its other waiters.
    if (stop.stop_requested()) return velto::fail("attente annulée");
    // From here on the end is up to another thread, so this wait has no deadline.
    if (state_ == State::Ending || completing_) {
      changed_.wait(lock, stop, [this] { return finished_locked(); });
      continue;
    }
    auto deadline = last_progress_ + timeout_;
    if (stalled_locked(Clock::now())) {
      begin_end_locked(false, stall_text(), EIO);
      // finish_end takes the mutex itself, so it must be free here; the next pass of the loop then
      // sees the finished state.
      lock.unlock();
      finish_end();
      lock.lock();
      continue;
    }
    // Progress moves last_progress_ without a notification, so the wait may wake at an outdated
    // deadline and the loop computes a new one. With a 60 s time-out and progress at 50 s, it
    // wakes at 60 s, finds no stall and waits until 110 s.
    changed_.wait_until(lock, stop, deadline,
                        [this] { return state_ != State::Pending || completing_; });
  }
  if (state_ == State::Succeeded) return {};
  return velto::fail(failure_);
}

int Operation::failure_code() const {
  std::unique_lock lock(mutex_);
  return failure_code_;
}

}  // namespace velto::cloudfiles::detail

namespace velto::cloudfiles {

// Gives the errno a program sees when the provider refuses a notification; acknowledge stores it
// as the failure code.
int refusal_errno(Status status) {
  switch (status) {
    case Status::Success:
      return 0;
    case Status::InvalidRequest:
      return EINVAL;
    case Status::NetworkUnavailable:
      return ENETDOWN;
    case Status::RequestAborted:
      return ECANCELED;
    case Status::AccessDenied:
      return EACCES;
    case Status::NameCollision:
      return EEXIST;
    case Status::Unsuccessful:
      return EIO;
  }
  // Reached for a value outside the enumeration, which therefore counts as a refusal and not as
  // success.
  return EACCES;
}

}  // namespace velto::cloudfiles
