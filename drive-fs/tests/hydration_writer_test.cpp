// The staging of a fetch's data: whole blocks at the running offset as pieces come, the tail at
// the end, against a transfer that records what it is given; and pieces placed at their offsets
// in any order, from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "drive-fs/hydration.h"

namespace velto::sync {
namespace {

// Equality and printing serve GoogleTest: whole vectors of passes are compared at once, and a
// mismatch prints as length then offset, for example "1808 à 8192".
struct Pass {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Pass&, const Pass&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Pass& p) {
    return out << p.length << " à " << p.offset;
  }
};

// Stands in for the layer under the sequential writer. Overriding both entry points makes each
// call count as one pass, so the tests see how the writer groups bytes and not how the base class
// splits a joined pass.
class RecordingTransfer : public FetchTransfer {
 public:
  Result<void> transfer_data(std::uint64_t offset, ByteView data) override {
    // Refusing comes before recording, so a refused pass leaves neither an entry nor bytes behind.
    if (refuse) return fail("refusé");
    passes.push_back({offset, data.size()});
    // Bytes are appended in call order whatever the offset; only the comparison of `passes` checks
    // where they were meant to go.
    received.insert(received.end(), data.begin(), data.end());
    return {};
  }
  // One pass, whatever the layer makes of it.
  Result<void> transfer_joined(std::uint64_t offset, ByteView head, ByteView rest) override {
    if (refuse) return fail("refusé");
    passes.push_back({offset, head.size() + rest.size()});
    received.insert(received.end(), head.begin(), head.end());
    received.insert(received.end(), rest.begin(), rest.end());
    return {};
  }
  Result<void> report_progress(std::uint64_t total, std::uint64_t completed) override {
    reports.emplace_back(total, completed);
    return fail("rapport refusé");  // a refused report changes nothing
  }

  bool refuse = false;
  std::vector<Pass> passes;
  Bytes received;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
};

// Values count up from `start` and wrap from 255 to 0, so the content repeats every 256 bytes.
Bytes counting_bytes(std::size_t size, std::uint8_t start) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), start);
  return bytes;
}

TEST(HydrationWriter, PassesWholeBlocksAsPiecesComeAndTheTailAtTheEnd) {
  struct Case {
    std::string name;
    std::vector<std::size_t> pieces;
    std::vector<Pass> passes;  // the tail last, when there is one
  };
  // With blocks of 4096, the first of the two full chunks passes 4863 blocks (19,918,848 bytes)
  // and leaves 4051. Those plus the second chunk make 19,926,950 bytes: 4864 blocks (19,922,944)
  // pass at once and 4006 remain as the tail. For the small pieces, 100 + 4000 gives one block and
  // leaves 4, and 4 + 4000 is the tail of 4004.
  const std::vector<Case> cases = {
      {"une pièce de 10 000 octets", {10'000}, {{0, 8192}, {8192, 1808}}},
      {"8 192 octets : deux blocs, pas de reste", {8192}, {{0, 8192}}},
      {"deux morceaux pleins",
       {19'922'899, 19'922'899},
       {{0, 19'918'848}, {19'918'848, 19'922'944}, {39'841'792, 4006}}},
      {"des petites pièces attendent un bloc entier", {100, 4000, 4000}, {{0, 4096}, {4096, 4004}}},
      {"rien", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTransfer transfer;
    // The total is larger than the sum of any case's pieces, so the writer cannot be taking the
    // end of the file from it here: the tail goes out only when asked for. The reports must carry
    // this figure back unchanged.
    HydrationWriter writer(transfer, 50'000'000);
    Bytes sent;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // A different first value for each piece lets the comparison with `sent` notice pieces
      // joined in the wrong order.
      const Bytes piece = counting_bytes(c.pieces[i], static_cast<std::uint8_t>(i * 7));
      sent.insert(sent.end(), piece.begin(), piece.end());
      ASSERT_EQ(write_hydration_data(writer, piece), cloudfiles::Status::Success);
      // After each successful write less than one block may stay staged; everything whole has
      // already been passed.
      EXPECT_LT(writer.pending(), cloudfiles::kTransferBlock);
    }
    // Taken before the tail is passed, because the tail adds a pass but no report.
    const std::size_t passes_before_tail = transfer.passes.size();
    ASSERT_EQ(pass_hydration_tail(writer), cloudfiles::Status::Success);
    EXPECT_EQ(transfer.passes, c.passes);
    EXPECT_EQ(transfer.received, sent);
    EXPECT_EQ(writer.offset(), sent.size());
    EXPECT_EQ(writer.pending(), 0u);
    // One progress report after each pass of blocks, none for the tail.
    ASSERT_EQ(transfer.reports.size(), passes_before_tail);
    for (std::size_t i = 0; i < passes_before_tail; ++i) {
      const Pass& pass = transfer.passes[i];
      EXPECT_EQ(transfer.reports[i].first, 50'000'000u);
      // The completed figure is the end of the pass just made: after the 8192 bytes at offset 0 it
      // is 8192, whatever is still staged.
      EXPECT_EQ(transfer.reports[i].second, pass.offset + pass.length);
    }
  }
}

// A refused pass must leave the offset and the staged bytes as they were, both with bytes already
// staged and with none.
TEST(HydrationWriter, AFailedPassChangesNothingAndAnswersAborted) {
  RecordingTransfer transfer;
  HydrationWriter writer(transfer, 20'000);
  ASSERT_EQ(write_hydration_data(writer, counting_bytes(5000, 0)), cloudfiles::Status::Success);
  // 5000 bytes are one block of 4096 passed and 904 staged. The next 5000 would make 5904, enough
  // for another block, so that write has to call the transfer and meets the refusal.
  ASSERT_EQ(writer.pending(), 904u);
  transfer.refuse = true;
  EXPECT_EQ(write_hydration_data(writer, counting_bytes(5000, 1)),
            cloudfiles::Status::RequestAborted);
  EXPECT_EQ(writer.offset(), 4096u);
  EXPECT_EQ(writer.pending(), 904u);
  EXPECT_EQ(pass_hydration_tail(writer), cloudfiles::Status::RequestAborted);
  EXPECT_EQ(writer.pending(), 904u);

  // The same with nothing staged: 8192 bytes are two whole blocks, and the refusal must not leave
  // the piece staged either.
  RecordingTransfer first;
  HydrationWriter straight(first, 20'000);
  first.refuse = true;
  EXPECT_EQ(write_hydration_data(straight, counting_bytes(8192, 0)),
            cloudfiles::Status::RequestAborted);
  EXPECT_EQ(straight.offset(), 0u);
  EXPECT_EQ(straight.pending(), 0u);
}

// What the layer gets of a joined pass: one block put together, then the rest where it lies.
TEST(FetchTransfer, AJoinedPassIsOneBlockThenTheRestInPlace) {
  // `transfer_joined` is deliberately not overridden: the base class's own version runs, and the
  // passes it makes through `transfer_data` are what the test looks at.
  class SingleBuffers : public FetchTransfer {
   public:
    Result<void> transfer_data(std::uint64_t offset, ByteView data) override {
      passes.push_back({offset, data.size()});
      received.insert(received.end(), data.begin(), data.end());
      return {};
    }
    Result<void> report_progress(std::uint64_t, std::uint64_t) override { return {}; }
    std::vector<Pass> passes;
    Bytes received;
  };
  struct Case {
    std::size_t head, rest;
    std::vector<Pass> passes;
  };
  // A head of 4051 bytes borrows 45 from the rest to fill one block; the 19,918,848 left are whole
  // blocks and go as a second pass at 4096. With 100 and 3996 the block uses up the rest, so no
  // empty second pass may follow. With no head there is nothing to put together and one pass is
  // enough.
  const std::vector<Case> cases = {
      {0, 8192, {{0, 8192}}},
      {4051, 19'918'893, {{0, 4096}, {4096, 19'918'848}}},
      {100, 3996, {{0, 4096}}},
      {100, 200, {{0, 300}}},  // the end of the file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    SingleBuffers transfer;
    const Bytes head = counting_bytes(c.head, 1), rest = counting_bytes(c.rest, 2);
    ASSERT_TRUE(transfer.transfer_joined(0, head, rest));
    EXPECT_EQ(transfer.passes, c.passes);
    Bytes joined = head;
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_EQ(transfer.received, joined);
  }
}

}  // namespace
// A file as the layer sees it: the bytes passed where they go, each pass checked against the
// layer's rules, from any thread.
class FileTransfer : public FetchTransfer {
 public:
  // `written` tells a byte never passed from one passed with the value 0, which `content` alone
  // could not.
  explicit FileTransfer(std::size_t size) : content(size), written(size, false) {}
  Result<void> transfer_data(std::uint64_t offset, ByteView data) override {
    // Needed even when threads pass separate ranges: `std::vector<bool>` packs neighbouring flags
    // into shared storage, so unlocked writes to them would race.
    std::lock_guard lock(mutex);
    if (refuse) return fail("refusé");
    EXPECT_EQ(offset % cloudfiles::kTransferBlock, 0u);
    // A pass may have a length that is not whole blocks only if it ends exactly at the end of the
    // file.
    EXPECT_TRUE(data.size() % cloudfiles::kTransferBlock == 0 ||
                offset + data.size() == content.size())
        << data.size() << " à " << offset;
    EXPECT_LE(offset + data.size(), content.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      EXPECT_FALSE(written[offset + i]) << "octet passé deux fois : " << offset + i;
      written[offset + i] = true;
      content[offset + i] = data[i];
    }
    return {};
  }
  Result<void> report_progress(std::uint64_t, std::uint64_t) override { return {}; }
  bool complete() {
    std::lock_guard lock(mutex);
    // For a file of size 0 this is true from the start, as there is no flag to fail.
    return std::ranges::all_of(written, [](bool b) { return b; });
  }

  std::mutex mutex;
  bool refuse = false;
  Bytes content;
  std::vector<bool> written;
};

TEST(PlacedHydrationWriter, PiecesInAnyOrderFillTheFileAndTheLastBlockWaitsForTheEnd) {
  constexpr std::size_t kPiece = 10'000;  // not a multiple of the block: every seam is shared
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<std::size_t> order;  // pieces of kPiece bytes (the last one shorter)
  };
  // At 45,000 bytes the last block holds 4040. At 40,010 the last piece is 10 bytes, and its
  // block, which starts at 36,864, also needs the end of piece 3. At 40,960 the file is exactly
  // ten blocks, so the last one is full.
  const std::vector<Case> cases = {
      {"dans l'ordre", 45'000, {0, 1, 2, 3, 4}},
      {"à rebours", 45'000, {4, 3, 2, 1, 0}},
      {"en désordre", 45'000, {2, 0, 4, 1, 3}},
      {"la fin d'abord, dernier morceau minuscule", 40'010, {4, 0, 3, 1, 2}},
      {"un seul bloc", 3000, {0}},
      {"des blocs entiers", 40'960, {3, 1, 0, 4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes source = counting_bytes(c.size, 3);
    FileTransfer transfer(c.size);
    PlacedHydrationWriter writer(transfer, c.size, c.size);
    for (std::size_t k : c.order) {
      const std::size_t at = k * kPiece;
      ASSERT_LT(at, c.size);
      const ByteView piece = ByteView(source).subspan(at, std::min(kPiece, c.size - at));
      ASSERT_EQ(writer.write(at, piece), cloudfiles::Status::Success);
    }
    EXPECT_FALSE(transfer.complete());  // a block stays until the download is checked
    EXPECT_FALSE(writer.beyond());
    ASSERT_EQ(writer.pass_held_block(), cloudfiles::Status::Success);
    EXPECT_TRUE(transfer.complete());
    EXPECT_EQ(transfer.content, source);
    EXPECT_EQ(writer.passed(), c.size);
  }
}

TEST(PlacedHydrationWriter, ChunksFromSeveralThreadsAtOnce) {
  // The division gives 311,295 bytes, an odd number, so pieces do not line up with blocks and
  // neighbouring threads meet in shared ones. Taking off 1234 makes the last piece shorter than
  // the others.
  constexpr std::size_t kPiece = 19'922'899 / 64, kPieces = 24;
  const std::size_t size = kPiece * kPieces - 1234;
  const Bytes source = counting_bytes(size, 5);
  FileTransfer transfer(size);
  PlacedHydrationWriter writer(transfer, size, size);
  std::atomic<std::size_t> next{0};
  {
    // The enclosing braces matter: each `std::jthread` joins when destroyed, so all writes have
    // ended before the held block is passed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // `fetch_add` hands each index to one thread only; a thread stops once it draws one past
        // the last piece.
        for (std::size_t k; (k = next.fetch_add(1)) < kPieces;) {
          // Indexes are turned round so that the end of the file is handed out first.
          const std::size_t at = (kPieces - 1 - k) * kPiece;
          const ByteView piece = ByteView(source).subspan(at, std::min(kPiece, size - at));
          EXPECT_EQ(writer.write(at, piece), cloudfiles::Status::Success);
        }
      });
    }
  }
  EXPECT_FALSE(transfer.complete());
  ASSERT_EQ(writer.pass_held_block(), cloudfiles::Status::Success);
  EXPECT_TRUE(transfer.complete());
  EXPECT_TRUE(transfer.content == source);
}

TEST(PlacedHydrationWriter, AMissingPieceAFailedPassOrAPieceBeyondTheEndNeverCompletesTheFile) {
  const Bytes source = counting_bytes(30'000, 1);
  const ByteView all(source);
  {
    // The download failed before its middle piece: nothing holds back, nothing completes.
    FileTransfer transfer(30'000);
    PlacedHydrationWriter writer(transfer, 30'000, 30'000);
    // Bytes 10,000 to 19,999 never come, so the blocks they touch cannot be filled. Each write
    // still succeeds; the gap shows only when the held block is asked for.
    ASSERT_EQ(writer.write(20'000, all.subspan(20'000)), cloudfiles::Status::Success);
    ASSERT_EQ(writer.write(0, all.first(10'000)), cloudfiles::Status::Success);
    EXPECT_EQ(writer.pass_held_block(), cloudfiles::Status::RequestAborted);
    EXPECT_FALSE(transfer.complete());
  }
  {
    // The layer refuses a pass: the status stays, later pieces are dropped.
    FileTransfer transfer(30'000);
    PlacedHydrationWriter writer(transfer, 30'000, 30'000);
    transfer.refuse = true;
    EXPECT_EQ(writer.write(0, all.first(10'000)), cloudfiles::Status::RequestAborted);
    // The transfer accepts again from here, so the aborted answers that follow come from the
    // status the writer kept.
    transfer.refuse = false;
    EXPECT_EQ(writer.write(10'000, all.subspan(10'000)), cloudfiles::Status::RequestAborted);
    EXPECT_EQ(writer.pass_held_block(), cloudfiles::Status::RequestAborted);
    EXPECT_FALSE(transfer.complete());
  }
  {
    // A longer file than the placeholder: its last piece is dropped.
    FileTransfer transfer(25'000);
    PlacedHydrationWriter writer(transfer, 25'000, 30'000);
    ASSERT_EQ(writer.write(0, all.first(20'000)), cloudfiles::Status::Success);
    // The piece runs from 20,000 to 30,000, across the placeholder's end at 25,000. The write
    // still answers Success, so a caller learns of the excess from `beyond()` and not from the
    // status.
    ASSERT_EQ(writer.write(20'000, all.subspan(20'000)), cloudfiles::Status::Success);
    EXPECT_TRUE(writer.beyond());
    EXPECT_FALSE(transfer.complete());
  }
  {
    // An empty file has nothing to pass.
    FileTransfer transfer(0);
    PlacedHydrationWriter writer(transfer, 0, 0);
    ASSERT_EQ(writer.write(0, {}), cloudfiles::Status::Success);
    EXPECT_EQ(writer.pass_held_block(), cloudfiles::Status::Success);
    EXPECT_EQ(writer.passed(), 0u);
  }
}

}  // namespace velto::sync
