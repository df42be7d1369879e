// A call's reply: one answer, from any thread, and never none.
#include "platform/webview/call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

#include "platform/webview/testing/recorded_call.h"

namespace velto::webview {
namespace {

using testing::error_answer;
using testing::recorded_call;
using testing::RecordedCall;

// nlohmann::json keeps object keys sorted, so b, a, t come out as a, b, t. The é is written as
// UTF-8, not as an escape.
TEST(ReplyTest, ResolvesWithTheValueAsCompactJson) {
  RecordedCall recorded = recorded_call("get_state", nlohmann::json::object());
  std::move(recorded.call.reply).resolve({{"b", 1}, {"a", nullptr}, {"t", "é"}});
  EXPECT_EQ(recorded.answer->get(),
            (Answer{.kind = Answer::Kind::Value, .text = R"({"a":null,"b":1,"t":"é"})"}));
}

// dump() throws on invalid UTF-8 by default, so the reply has to choose replacement for the answer
// to arrive. The byte ff is never valid and becomes U+FFFD, written ef bf bd.
TEST(ReplyTest, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  RecordedCall recorded = recorded_call("get_state", nlohmann::json::object());
  std::move(recorded.call.reply)
      .resolve(std::string("a\xff"
                           "b"));
  EXPECT_EQ(recorded.answer->get(), (Answer{.kind = Answer::Kind::Value,
                                            .text = "\"a\xef\xbf\xbd"
                                                    "b\""}));
}

TEST(ReplyTest, RejectsWithThePlainText) {
  RecordedCall recorded = recorded_call("pause", nlohmann::json::object());
  std::move(recorded.call.reply).reject("Command pause not found");
  EXPECT_EQ(recorded.answer->get(), error_answer("Command pause not found"));
}

TEST(ReplyTest, AnswersOnceAndAReplyDroppedUnansweredRejects) {
  RecordedCall answered = recorded_call("a", nullptr);
  {
    // The block ends the reply's life before the count is read, so neither the second answer nor
    // the destructor of an answered reply may add to it.
    Reply reply = std::move(answered.call.reply);
    EXPECT_TRUE(reply.pending());
    // std::move is only a cast here, so `reply` can still be asked whether it is pending.
    std::move(reply).resolve(nullptr);
    EXPECT_FALSE(reply.pending());
    std::move(reply).reject("again");  // a second answer goes nowhere
  }
  EXPECT_EQ(answered.answer->count(), 1);
  EXPECT_EQ(answered.answer->get(), (Answer{.kind = Answer::Kind::Value, .text = "null"}));

  // Destroying a pending reply rejects the call, so a handler that loses its reply does not leave
  // the caller waiting.
  RecordedCall dropped = recorded_call("b", nullptr);
  { Reply reply = std::move(dropped.call.reply); }
  EXPECT_EQ(dropped.answer->count(), 1);
  EXPECT_EQ(dropped.answer->get(), error_answer("background task failed"));

  // A reply replaced by assignment gives up its own call the same way.
  RecordedCall replaced = recorded_call("c", nullptr);
  RecordedCall other = recorded_call("d", nullptr);
  replaced.call.reply = std::move(other.call.reply);
  EXPECT_EQ(replaced.answer->get(), error_answer("background task failed"));
  // The reply of "d" only changed owner: the one it was moved from must not reject, and the one
  // now holding it is still pending.
  EXPECT_FALSE(other.answer->get().has_value());
}

TEST(ReplyTest, AMovedReplyAnswersFromAnotherThread) {
  RecordedCall recorded = recorded_call("get_state", nullptr);
  // mutable, because resolving through std::move needs a captured reply that is not const.
  std::thread worker(
      [reply = std::move(recorded.call.reply)]() mutable { std::move(reply).resolve(42); });
  EXPECT_EQ(recorded.answer->wait(), (Answer{.kind = Answer::Kind::Value, .text = "42"}));
  // Joined before counting, so the worker's resolve has fully returned.
  worker.join();
  EXPECT_EQ(recorded.answer->count(), 1);
}

}  // namespace
}  // namespace velto::webview
