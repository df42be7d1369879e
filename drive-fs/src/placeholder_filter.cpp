/*
 * Passes the file layer's requests on to the provider's callbacks and their results back through
 * the request's ticket. Each request first turns the weak provider reference into a shared one,
 * held until the method returns, so the provider cannot be destroyed while its callback runs.
 * Deletions, renames and freeing end in one acknowledged status. A fetch instead sends its data
 * through the ticket while the callback runs, and a status only when it fails.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "drive-fs/provider_callbacks.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {

// Sends `head` and `rest` as one continuous run starting at `offset`. `head` must not be longer
// than one block, or the subtraction below would wrap around.
Result<void> FetchTransfer::transfer_joined(std::uint64_t offset, ByteView head, ByteView rest) {
  if (head.empty()) return transfer_data(offset, rest);
  std::array<std::uint8_t, cloudfiles::kTransferBlock> block;
  const std::size_t taken = std::min(block.size() - head.size(), rest.size());
  std::memcpy(block.data(), head.data(), head.size());
  std::memcpy(block.data() + head.size(), rest.data(), taken);
  VELTO_TRY(transfer_data(offset, ByteView(block.data(), head.size() + taken)));
  if (taken == rest.size()) return {};
  // Reached only when the first block was filled. If a block were 4096 bytes, a head of 100 and a
  // rest of 5000 would send 3996 bytes of the rest first, then the other 1004 at `offset` + 4096.
  return transfer_data(offset + block.size(), rest.subspan(taken));
}

namespace {

// A fetch's data, passed to the layer through the request's ticket.
class TicketTransfer : public FetchTransfer {
 public:
  explicit TicketTransfer(const cloudfiles::Ticket& ticket) : ticket_(ticket) {}
  Result<void> transfer_data(std::uint64_t offset, ByteView data) override {
    return ticket_.transfer_data(offset, data);
  }
  Result<void> report_progress(std::uint64_t total, std::uint64_t completed) override {
    return ticket_.report_progress(total, completed);
  }
  std::optional<std::uint64_t> awaited_offset() override { return ticket_.awaited_offset(); }

 private:
  // Not owned: the ticket must outlive this object, as it does in fetch_data, where the object is
  // a local.
  const cloudfiles::Ticket& ticket_;
};

// Hands the answer to the layer; an acknowledgement it does not take becomes a refusal (whose
// own failure there is nothing more to do about).
void answer(const cloudfiles::Ticket& ticket, cloudfiles::Status status) {
  // Only a failed Success gets a second try; a refusal that fails is not sent again.
  if (!ticket.acknowledge(status) && status == cloudfiles::Status::Success) {
    (void)ticket.acknowledge(cloudfiles::Status::InvalidRequest);
  }
}

}  // namespace

PlaceholderFilter::PlaceholderFilter(std::weak_ptr<SyncProvider> provider)
    : provider_(std::move(provider)) {}

// A request that arrives while the provider goes away is refused rather than left to time out.

void PlaceholderFilter::fetch_data(const cloudfiles::FetchDataRequest& request,
                                   const cloudfiles::Ticket& ticket) {
  const auto provider = provider_.lock();
  if (!provider) {
    (void)ticket.transfer_failure(cloudfiles::Status::RequestAborted);
    return;
  }
  TicketTransfer transfer(ticket);
  const auto answer = fetch_data_callback(*provider, request, transfer);
  // On Success nothing more is sent here.
  if (answer != cloudfiles::Status::Success) (void)ticket.transfer_failure(answer);
}

void PlaceholderFilter::notify_delete(const cloudfiles::DeleteRequest& request,
                                      const cloudfiles::Ticket& ticket) {
  const auto provider = provider_.lock();
  answer(ticket,
         provider ? delete_callback(*provider, request) : cloudfiles::Status::RequestAborted);
}

void PlaceholderFilter::notify_rename(const cloudfiles::RenameRequest& request,
                                      const cloudfiles::Ticket& ticket) {
  const auto provider = provider_.lock();
  answer(ticket,
         provider ? rename_callback(*provider, request) : cloudfiles::Status::RequestAborted);
}

void PlaceholderFilter::notify_dehydrate(const cloudfiles::CallbackRequest& request,
                                         const cloudfiles::Ticket& ticket) {
  const auto provider = provider_.lock();
  answer(ticket,
         provider ? dehydrate_callback(*provider, request) : cloudfiles::Status::RequestAborted);
}

void PlaceholderFilter::state_changed(const std::vector<std::filesystem::path>& paths) {
  // There is no ticket to answer, so without a provider the paths are simply dropped.
  if (const auto provider = provider_.lock()) state_changed_callback(*provider, paths);
}

}  // namespace velto::sync
