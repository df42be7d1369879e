// The staging of a fetch's data: whole blocks at the running offset as pieces come, the tail at
// the end, against a transfer that records what it is given.
#include <gtest/gtest.h>

#include <numeric>

#include "drive-fs/hydration.h"

namespace velto::sync {
namespace {

struct Pass {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const Pass&, const Pass&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Pass& p) {
    return out << p.length << " à " << p.offset;
  }
};

class RecordingTransfer : public FetchTransfer {
 public:
  Result<void> transfer_data(std::uint64_t offset, ByteView data) override {
    if (refuse) return fail("refusé");
    passes.push_back({offset, data.size()});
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
    HydrationWriter writer(transfer, 50'000'000);
    Bytes sent;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const Bytes piece = counting_bytes(c.pieces[i], static_cast<std::uint8_t>(i * 7));
      sent.insert(sent.end(), piece.begin(), piece.end());
      ASSERT_EQ(write_hydration_data(writer, piece), cloudfiles::Status::Success);
      EXPECT_LT(writer.pending(), cloudfiles::kTransferBlock);
    }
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
      EXPECT_EQ(transfer.reports[i].second, pass.offset + pass.length);
    }
  }
}

TEST(HydrationWriter, AFailedPassChangesNothingAndAnswersAborted) {
  RecordingTransfer transfer;
  HydrationWriter writer(transfer, 20'000);
  ASSERT_EQ(write_hydration_data(writer, counting_bytes(5000, 0)), cloudfiles::Status::Success);
  ASSERT_EQ(writer.pending(), 904u);
  transfer.refuse = true;
  EXPECT_EQ(write_hydration_data(writer, counting_bytes(5000, 1)),
            cloudfiles::Status::RequestAborted);
  EXPECT_EQ(writer.offset(), 4096u);
  EXPECT_EQ(writer.pending(), 904u);
  EXPECT_EQ(pass_hydration_tail(writer), cloudfiles::Status::RequestAborted);
  EXPECT_EQ(writer.pending(), 904u);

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
}  // namespace velto::sync
