/*
 * Holds the state shared by the parts of a sync engine: the pause, the exclusion patterns, the
 * running transfers and the subscribers to changes. Each of these has its own mutex, and changes
 * to the pause or patterns are announced only after the lock is released, so a subscriber may call
 * back into the control. Transfers and subscriptions are handed out as movable handles whose
 * destruction ends them. A transfer handle keeps the control alive, while a subscription refers to
 * it weakly.
 */
#include "drive-fs/sync_control.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <utility>

#include "drive-fs/sync_paths.h"

namespace velto::sync {
namespace {

// `text` without the Unicode white space at its two ends.
std::string_view trim_white_space(std::string_view text) {
  // The ICU macros expect unsigned bytes; as plain `char`, bytes above 127 could be negative.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // A negative `c` marks malformed UTF-8, which is kept as text. For "  *.tmp " the loops stop
    // at start 2 and end 7, which gives "*.tmp"; a text of white space alone gives an empty view.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::vector<std::string> default_pattern_texts() {
  std::vector<std::string> texts;
  for (std::string_view pattern : default_exclusions()) texts.emplace_back(pattern);
  return texts;
}

}  // namespace

// --- Transfer guards ---

TransferGuard::TransferGuard(std::shared_ptr<SyncControl> control, std::uint64_t id, bool upload)
    : control_(std::move(control)), id_(id), upload_(upload) {}

// The moved `control_` is left null, so the other guard's `end` does nothing and the transfer ends
// once.
TransferGuard::TransferGuard(TransferGuard&& other) noexcept
    : control_(std::move(other.control_)), id_(other.id_), upload_(other.upload_) {}

TransferGuard& TransferGuard::operator=(TransferGuard&& other) noexcept {
  if (this != &other) {
    // The transfer held so far must end before its id is overwritten, or it would stay in the
    // list.
    end();
    control_ = std::move(other.control_);
    id_ = other.id_;
    upload_ = other.upload_;
  }
  return *this;
}

TransferGuard::~TransferGuard() { end(); }

void TransferGuard::end() {
  if (control_) control_->end_transfer(id_);
  control_.reset();
}

// --- The control ---

SyncControl::SyncControl(Passkey, PauseClock clock)
    : clock_(clock ? std::move(clock) : PauseClock(now_unix_seconds)),
      exclusions_(default_pattern_texts()) {}

// The control has to be owned by a `shared_ptr`: `begin_transfer` and `subscribe` obtain their
// references from that ownership.
std::shared_ptr<SyncControl> new_sync_control(PauseClock clock) {
  return std::make_shared<SyncControl>(SyncControl::Passkey{}, std::move(clock));
}

void SyncControl::apply_pause(Pause pause) {
  {
    std::lock_guard lock(pause_mutex_);
    pause_ = pause;
    // Set under the same lock as `pause_`, so that two threads pausing and resuming at once cannot
    // leave the gate at odds with the stored pause.
    gate_.set(false);
  }
  notify_change();
}

void SyncControl::clear_pause() {
  {
    std::lock_guard lock(pause_mutex_);
    pause_.reset();
    gate_.set(true);
  }
  notify_change();
}

// A timed pause is found to be over by this call, which then opens the gate and notifies. With
// `until` at 1000, a clock of 999 still returns the pause and 1000 ends it. The clock is called
// without the lock.
std::optional<Pause> SyncControl::current_pause() {
  std::optional<Pause> pause;
  {
    std::lock_guard lock(pause_mutex_);
    pause = pause_;
  }
  if (!pause || pause->kind == PauseKind::Manual) return pause;
  if (clock_() < pause->until) return pause;
  // The timed pause is over. Clear it only if it is still the stored one: a pause applied since
  // the copy above is the user's latest word and stays.
  {
    std::lock_guard lock(pause_mutex_);
    if (pause_ != pause) return pause_;
    pause_.reset();
    gate_.set(true);
  }
  notify_change();
  return std::nullopt;
}

// More than a plain read: it may clear a finished pause and so run the subscribers on the calling
// thread.
bool SyncControl::is_paused() { return current_pause().has_value(); }

void SyncControl::set_exclusions(const std::vector<std::string>& patterns) {
  std::vector<std::string> kept;
  for (const auto& text : patterns) {
    const std::string_view trimmed = trim_white_space(text);
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  // Compiled before the lock is taken, so readers wait only for the move. The new list replaces
  // the old one whole; an empty list does not bring the defaults back.
  ExclusionPatterns compiled(std::move(kept));
  {
    std::unique_lock lock(exclusions_mutex_);
    exclusions_ = std::move(compiled);
  }
  notify_change();
}

std::vector<std::string> SyncControl::exclusion_patterns() const {
  std::shared_lock lock(exclusions_mutex_);
  return exclusions_.texts();
}

ControlSubscription SyncControl::subscribe(std::function<void()> notice) {
  std::lock_guard lock(notices_mutex_);
  const std::uint64_t id = next_subscription_++;
  subscribers_.emplace(id, std::make_shared<const std::function<void()>>(std::move(notice)));
  return ControlSubscription(weak_from_this(), id);
}

void SyncControl::unsubscribe(std::uint64_t id) {
  std::shared_ptr<const std::function<void()>> gone;  // destroyed without the lock
  // Locals are destroyed in reverse order, so the lock is released before `gone`. The notice's
  // captured objects may thus call the control from their destructors.
  std::lock_guard lock(notices_mutex_);
  if (auto it = subscribers_.find(id); it != subscribers_.end()) {
    gone = std::move(it->second);
    subscribers_.erase(it);
  }
}

void SyncControl::notify_change() {
  // Copies of the pointers keep each notice alive while it runs, even if it unsubscribes itself. A
  // notice already copied here can still be called after its `unsubscribe` has returned.
  std::vector<std::shared_ptr<const std::function<void()>>> told;
  {
    std::lock_guard lock(notices_mutex_);
    told.reserve(subscribers_.size());
    for (const auto& [id, notice] : subscribers_) told.push_back(notice);
  }
  for (const auto& notice : told) (*notice)();
}

ControlSubscription::ControlSubscription(std::weak_ptr<SyncControl> control, std::uint64_t id)
    : control_(std::move(control)), id_(id) {}

ControlSubscription::ControlSubscription(ControlSubscription&& other) noexcept
    : control_(std::move(other.control_)), id_(std::exchange(other.id_, 0)) {}

ControlSubscription& ControlSubscription::operator=(ControlSubscription&& other) noexcept {
  if (this != &other) {
    end();
    control_ = std::move(other.control_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ControlSubscription::~ControlSubscription() { end(); }

void ControlSubscription::end() {
  if (id_ == 0) return;
  // If the control is already gone, so is its list of subscribers, and there is nothing to remove.
  if (auto control = control_.lock()) control->unsubscribe(id_);
  id_ = 0;
}

TransferGuard SyncControl::begin_transfer(std::string name, TransferDirection direction,
                                          std::uint64_t total) {
  const std::uint64_t id = next_transfer_id_.fetch_add(1);
  const bool upload = direction == TransferDirection::Upload;
  {
    std::lock_guard lock(transfers_mutex_);
    transfers_.emplace(
        id,
        Transfer{.id = id, .name = std::move(name), .upload = upload, .done = 0, .total = total});
  }
  return TransferGuard(shared_from_this(), id, upload);
}

void SyncControl::update_transfer(const TransferGuard& guard, std::uint64_t done,
                                  std::uint64_t total) {
  std::lock_guard lock(transfers_mutex_);
  auto it = transfers_.find(guard.id());
  if (it == transfers_.end()) return;
  // Counts only progress since the last report: going from 100 to 250 adds 150. A drop to 40, as
  // after a restart, adds 0, and a later 90 adds 50. The totals therefore never shrink.
  const std::uint64_t growth = done >= it->second.done ? done - it->second.done : 0;
  it->second.done = done;
  it->second.total = total;
  (guard.upload() ? uploaded_bytes_ : downloaded_bytes_).fetch_add(growth);
}

void SyncControl::end_transfer(std::uint64_t id) {
  std::lock_guard lock(transfers_mutex_);
  transfers_.erase(id);
}

// Returns copies, so the caller can read them without the lock while transfers go on or end.
std::vector<Transfer> SyncControl::transfers_snapshot() const {
  std::lock_guard lock(transfers_mutex_);
  std::vector<Transfer> snapshot;
  snapshot.reserve(transfers_.size());
  for (const auto& [id, transfer] : transfers_) snapshot.push_back(transfer);
  return snapshot;
}

}  // namespace velto::sync
