// Requests to the provider without a mount: the rules of transfers and answers, and waiting.
#include "operation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "coverage.h"
#include "entry_state.h"
#include "platform/cloudfiles/testing/cloudfiles_fixture.h"

namespace velto::cloudfiles::testing {
namespace {

using detail::Coverage;
using detail::Operation;
using detail::OperationKind;

TEST(Coverage, CoversARangeOnlyWhenEveryByteOfItIsThere) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::uint64_t begin;
    std::uint64_t end;
    bool covered;
  };
  const Case cases[] = {
      {{}, 0, 0, true},  // nothing to cover
      {{}, 0, 1, false},
      {{{0, 10}}, 0, 10, true},
      {{{0, 9}}, 0, 10, false},
      {{{1, 10}}, 0, 10, false},
      {{{5, 10}, {0, 5}}, 0, 10, true},          // touching ranges merge
      {{{0, 4}, {6, 10}}, 0, 10, false},         // a gap
      {{{0, 4}, {2, 8}, {8, 12}}, 0, 12, true},  // overlaps
      {{{4, 6}, {0, 3}, {3, 4}, {6, 10}}, 0, 10, true},
      // A range inside the file: from the start of a piece, inside one, across two.
      {{{4096, 8192}}, 4096, 8192, true},
      {{{4096, 8192}}, 5000, 6000, true},
      {{{4096, 8192}}, 4095, 6000, false},
      {{{4096, 8192}}, 6000, 8193, false},
      {{{0, 4096}, {8192, 12288}}, 2048, 10000, false},
      {{{0, 4096}, {8192, 12288}, {4096, 8192}}, 2048, 10000, true},
      {{{0, 4096}}, 9000, 9000, true},  // empty, past what is there
      {{{8192, 12288}}, 0, 4096, false},
  };
  for (const auto& c : cases) {
    Coverage coverage;
    for (auto [begin, end] : c.ranges) coverage.add(begin, end);
    EXPECT_EQ(coverage.covers(c.begin, c.end), c.covered)
        << "[" << c.begin << ", " << c.end << ") / " << c.ranges.size();
  }
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

class FetchOperation : public ::testing::Test {
 protected:
  // A fetch of a new dehydrated file of `size` bytes; its end is recorded in `ended_`, or
  // handed to `on_end` when one is given.
  std::shared_ptr<Operation> make_fetch(
      std::uint64_t size, std::chrono::milliseconds timeout = std::chrono::seconds(10),
      Operation::EndHook on_end = {}) {
    path_ = scratch_.path() / ("fichier-" + std::to_string(count_++));
    write_file(path_, "");
    fs::resize_file(path_, size);
    detail::FetchTarget target;
    target.fd.reset(::open(path_.c_str(), O_RDWR));
    struct stat st {};
    ::fstat(target.fd.get(), &st);
    target.key = detail::key_of(st);
    target.size = size;
    target.access_time = st.st_atim;
    target.write_time = st.st_mtim;
    auto entry = detail::EntryRef::path(path_.native());
    detail::write_state(entry, {true, true, false, PinState::Unspecified});
    if (!on_end) on_end = [this](Operation&, bool succeeded) { ended_.push_back(succeeded); };
    return std::make_shared<Operation>(std::move(target), timeout, locks_, std::move(on_end));
  }

  bool hydrated() const {
    return detail::read_state(detail::EntryRef::path(path_.native())).hydrated;
  }

  ScratchFolder scratch_;
  fs::path path_;
  int count_ = 0;
  std::shared_ptr<detail::ContentLocks> locks_ = std::make_shared<detail::ContentLocks>();
  std::vector<bool> ended_;
};

TEST_F(FetchOperation, TransfersFollowTheBlockRules) {
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    bool accepted;
  };
  // A file of 10,000 bytes: two whole blocks, then a tail of 1,808.
  const Case cases[] = {
      {0, 8192, true},     {0, 4096, true},  {4096, 4096, true},
      {8192, 1808, true},  {0, 10000, true}, {100, 4096, false},  // not at a block boundary
      {0, 5000, false},                                           // a partial block before the end
      {8192, 1809, false},                                        // past the end
      {12288, 0, false},                                          // starts past the end
  };
  for (const auto& c : cases) {
    auto fetch = make_fetch(10000);
    Bytes data(c.length, 0x5a);
    auto result = fetch->transfer_data(c.offset, data);
    EXPECT_EQ(result.has_value(), c.accepted) << c.offset << "+" << c.length;
    if (!result) {
      EXPECT_TRUE(result.error().message().starts_with("Transfert refusé : "));
    }
  }
}

TEST_F(FetchOperation, CompletesOnceEveryByteIsThereWhileTheCallbackStillRuns) {
  const Bytes content = pattern_bytes(10000, 3);
  auto fetch = make_fetch(content.size(), std::chrono::milliseconds(30));
  ASSERT_TRUE(fetch->transfer_data(8192, ByteView(content.data() + 8192, 1808)));
  ASSERT_TRUE(fetch->transfer_data(0, ByteView(content.data(), 4096)));
  EXPECT_FALSE(hydrated());
  EXPECT_TRUE(ended_.empty());
  ASSERT_TRUE(fetch->transfer_data(4096, ByteView(content.data() + 4096, 4096)));
  // Complete: the time the callback then takes to return is no lack of progress.
  EXPECT_TRUE(fetch->wait());
  EXPECT_TRUE(hydrated());
  EXPECT_EQ(ended_, std::vector<bool>{true});
  EXPECT_TRUE(same_bytes(read_file(path_), content));
  EXPECT_FALSE(fetch->transfer_data(0, ByteView(content.data(), 4096)));  // the request ended
  EXPECT_FALSE(fetch->transfer_failure(Status::NetworkUnavailable));
  fetch->callback_returned();
  EXPECT_TRUE(hydrated());

  // An empty file has every byte at once; it completes when its callback returns.
  auto empty = make_fetch(0);
  empty->callback_returned();
  EXPECT_TRUE(empty->wait());
  EXPECT_TRUE(hydrated());
}

TEST_F(FetchOperation, WaitersSeeTheEndOnlyOnceTheEndHookHasRun) {
  // A wait that is already stopped returns at once: what it says, seen from inside the end
  // hook, is whether a waiter could have seen the end before the hook ran.
  std::stop_source stopped;
  stopped.request_stop();
  std::vector<std::string> seen_in_hook;
  const auto make = [&](std::uint64_t size) {
    return make_fetch(size, std::chrono::seconds(10), [&](Operation& ended, bool) {
      auto result = ended.wait(stopped.get_token());
      seen_in_hook.push_back(result ? "fin visible" : result.error().message());
    });
  };
  auto served = make(4096);
  ASSERT_TRUE(served->transfer_data(0, Bytes(4096, 1)));
  served->callback_returned();
  EXPECT_TRUE(served->wait());
  auto refused = make(4096);
  ASSERT_TRUE(refused->transfer_failure(Status::NetworkUnavailable));
  EXPECT_FALSE(refused->wait());
  EXPECT_EQ(seen_in_hook, (std::vector<std::string>{"attente annulée", "attente annulée"}));
}

TEST_F(FetchOperation, PendingReadsAreAnsweredWithTheEndOrAtOnceAfterIt) {
  std::vector<std::string> answers;
  const auto read = [&](std::string name) {
    return detail::PendingRead{
        0, 1, [&answers, name](const Result<void>& fetched) {
          answers.push_back(name + " : " + (fetched ? "servie" : fetched.error().message()));
        }};
  };
  auto served = make_fetch(4096);
  served->add_pending_read(read("avant"));
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(served->transfer_data(0, Bytes(4096, 1)));
  served->add_pending_read(read("après"));
  EXPECT_EQ(served->deadline(), std::chrono::steady_clock::time_point::max());

  // Nobody waits in this fetch: the watchdog's call times it out.
  auto stalled = make_fetch(4096, std::chrono::milliseconds(0));
  stalled->add_pending_read(read("en panne"));
  stalled->expire_if_stalled();
  EXPECT_EQ(answers,
            (std::vector<std::string>{"avant : servie", "après : servie",
                                      "en panne : aucune réponse du fournisseur depuis 0 s"}));
  EXPECT_EQ(ended_, (std::vector<bool>{true, false}));
}

TEST_F(FetchOperation, PendingReadsAreAnsweredAsTheirRangesAreWritten) {
  const Bytes content = pattern_bytes(3 * 4096 + 100, 9);
  auto fetch = make_fetch(content.size());
  std::vector<std::string> answers;
  const auto read = [&](std::string name, std::uint64_t offset, std::uint64_t length) {
    return detail::PendingRead{
        offset, length, [&answers, name](const Result<void>& fetched) {
          answers.push_back(name + " : " + (fetched ? "servie" : fetched.error().message()));
        }};
  };
  fetch->add_pending_read(read("début", 0, 4096));
  fetch->add_pending_read(read("à cheval", 4000, 200));   // over the first two blocks
  fetch->add_pending_read(read("fin", 8192, 1 << 20));    // up to the end of the file, and past
  fetch->add_pending_read(read("au-delà", 20000, 4096));  // past the end: nothing to wait for
  EXPECT_EQ(answers, std::vector<std::string>{"au-delà : servie"});
  EXPECT_EQ(fetch->awaited_offset(), 8192u);  // the newest read still waiting

  ASSERT_TRUE(fetch->transfer_data(0, ByteView(content.data(), 4096)));
  EXPECT_EQ(answers, (std::vector<std::string>{"au-delà : servie", "début : servie"}));
  std::vector<char> buffer(1 << 20);
  EXPECT_EQ(fetch->read_written(0, 4096, buffer.data()), 4096);
  EXPECT_TRUE(same_bytes(Bytes(buffer.begin(), buffer.begin() + 4096),
                         Bytes(content.begin(), content.begin() + 4096)));
  EXPECT_FALSE(fetch->read_written(4000, 200, buffer.data()));  // half of it is not there

  // A tail ends the file: a read past it gets what the file holds.
  ASSERT_TRUE(fetch->transfer_data(8192, ByteView(content.data() + 8192, content.size() - 8192)));
  EXPECT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers.back(), "fin : servie");
  EXPECT_EQ(fetch->read_written(8192, 1 << 20, buffer.data()), 4196);
  fetch->add_pending_read(read("déjà là", 9000, 100));
  EXPECT_EQ(answers.back(), "déjà là : servie");
  EXPECT_EQ(fetch->awaited_offset(), 4000u);
  EXPECT_FALSE(hydrated());

  // The reads still kept get the refusal; what was written goes, and nothing is read from it.
  ASSERT_TRUE(fetch->transfer_failure(Status::NetworkUnavailable));
  EXPECT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers.back(), "à cheval : refusé par le fournisseur : réseau indisponible");
  EXPECT_EQ(fetch->awaited_offset(), std::nullopt);
  EXPECT_FALSE(fetch->read_written(0, 4096, buffer.data()));
  EXPECT_TRUE(fetch->served_reads());
  EXPECT_EQ(stat_of(path_).st_blocks, 0);
  EXPECT_FALSE(hydrated());
}

TEST_F(FetchOperation, RefusalFreesWhatWasWrittenAndLeavesTheFileDehydrated) {
  const Bytes content = pattern_bytes(90000, 4);
  auto fetch = make_fetch(content.size());
  const struct stat before = stat_of(path_);
  ASSERT_TRUE(fetch->transfer_data(0, ByteView(content.data(), 65536)));
  ASSERT_GT(stat_of(path_).st_blocks, 0);
  ASSERT_TRUE(fetch->transfer_failure(Status::NetworkUnavailable));
  auto result = fetch->wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "refusé par le fournisseur : réseau indisponible");
  EXPECT_EQ(fetch->failure_code(), EIO);
  EXPECT_FALSE(hydrated());
  const struct stat after = stat_of(path_);
  EXPECT_EQ(after.st_blocks, 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ended_, std::vector<bool>{false});
  EXPECT_FALSE(fetch->transfer_failure(Status::Success));
  EXPECT_FALSE(fetch->acknowledge(Status::Success));  // not an acknowledgement request
}

TEST_F(FetchOperation, WaitWithoutProgressFailsTheFetchAndFreesWhatWasWritten) {
  auto fetch = make_fetch(10000, std::chrono::milliseconds(30));
  ASSERT_TRUE(fetch->transfer_data(0, Bytes(8192, 1)));
  auto result = fetch->wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "aucune réponse du fournisseur depuis 30 ms");
  EXPECT_FALSE(fetch->transfer_data(8192, Bytes(1808)));
  EXPECT_FALSE(hydrated());
  EXPECT_EQ(stat_of(path_).st_blocks, 0);
}

TEST_F(FetchOperation, StoppedWaitLeavesTheFetchRunning) {
  auto fetch = make_fetch(4096);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(fetch->wait(stop.get_token()));
  ASSERT_TRUE(fetch->transfer_data(0, Bytes(4096, 1)));
  fetch->callback_returned();
  EXPECT_TRUE(fetch->wait());
}

TEST(AcknowledgementOperation, AnswersDecideAndOnlyTheFirstCounts) {
  struct Case {
    Status answer;
    bool goes_ahead;
    int code;
  };
  // A refusal says why in the program's errno.
  const Case cases[] = {{Status::Success, true, 0},
                        {Status::NetworkUnavailable, false, ENETDOWN},
                        {Status::InvalidRequest, false, EINVAL},
                        {Status::RequestAborted, false, ECANCELED},
                        {Status::AccessDenied, false, EACCES},
                        {Status::NameCollision, false, EEXIST},
                        {Status::Unsuccessful, false, EIO}};
  for (const auto& c : cases) {
    Operation request(OperationKind::Delete, std::chrono::seconds(10));
    std::jthread provider([&] { EXPECT_TRUE(request.acknowledge(c.answer)); });
    provider.join();
    EXPECT_EQ(request.wait().has_value(), c.goes_ahead);
    if (!c.goes_ahead) {
      EXPECT_EQ(request.failure_code(), c.code);
    }
    EXPECT_FALSE(request.acknowledge(Status::Success));
    EXPECT_FALSE(request.transfer_data(0, Bytes(4096)));
  }
  Operation silent(OperationKind::Rename, std::chrono::milliseconds(20));
  EXPECT_FALSE(silent.wait());
  EXPECT_EQ(silent.failure_code(), EIO);
}

}  // namespace
}  // namespace velto::cloudfiles::testing
