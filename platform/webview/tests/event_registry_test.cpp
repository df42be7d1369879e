// Which page handlers an emit reaches.
#include "platform/webview/event_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velto::webview {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(EventRegistryTest, EachSubscriptionReceivesItsEventOnce) {
  EventRegistry registry;
  // The second argument is the page's handler, and the result identifies this one subscription.
  // Handler 7 listens twice and gets two ids.
  std::uint64_t first = registry.listen("changed", 7);
  std::uint64_t second = registry.listen("changed", 9);
  std::uint64_t again = registry.listen("changed", 7);
  registry.listen("other", 11);
  EXPECT_NE(first, second);
  EXPECT_NE(second, again);
  // Handlers come in the order they subscribed, repeats included, and event names are compared
  // with case.
  EXPECT_THAT(registry.handlers_of("changed"), ElementsAre(7, 9, 7));
  EXPECT_THAT(registry.handlers_of("other"), ElementsAre(11));
  EXPECT_THAT(registry.handlers_of("Changed"), IsEmpty());

  EXPECT_TRUE(registry.unlisten("changed", second));
  EXPECT_FALSE(registry.unlisten("changed", second));
  EXPECT_FALSE(registry.unlisten("other", first));  // the id belongs to another event
  // Removal goes by id: only the 9 is gone, and both subscriptions of 7 remain.
  EXPECT_THAT(registry.handlers_of("changed"), ElementsAre(7, 7));
}

TEST(EventRegistryTest, ClearForgetsEverythingAndIdsAreNotReused) {
  EventRegistry registry;
  std::uint64_t before = registry.listen("changed", 1);
  registry.clear();
  EXPECT_THAT(registry.handlers_of("changed"), IsEmpty());
  EXPECT_FALSE(registry.unlisten("changed", before));
  // Numbering goes on after a clear, so an id kept from before cannot remove a newer subscription.
  EXPECT_GT(registry.listen("changed", 1), before);
}

}  // namespace
}  // namespace velto::webview
