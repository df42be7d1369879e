// Which page handlers follow which program event.
//
// The page registers a handler function with its bridge (an id of the page's own) and then asks
// to follow an event with it; every emit of that event delivers its payload once to each such
// handler. The registry belongs to the page: a new page starts with an empty one.
//
// Main thread only (the bridge's calls and the deliveries both run there); no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velto::webview {

class EventRegistry {
 public:
  // Follows `event` with the page's handler `handler_id`; returns the id of this subscription,
  // never used before in this registry.
  std::uint64_t listen(std::string event, std::uint64_t handler_id);

  // Ends subscription `event_id` of `event`; false when there is none.
  bool unlisten(std::string_view event, std::uint64_t event_id);

  // The page handlers following `event`, in subscription order (a handler subscribed twice
  // appears twice).
  [[nodiscard]] std::vector<std::uint64_t> handlers_of(std::string_view event) const;

  // Forgets every subscription (the page went away). Ids are not reused afterwards.
  void clear();

 private:
  struct Subscription {
    std::string event;
    std::uint64_t handler_id;
  };
  std::map<std::uint64_t, Subscription> subscriptions_;  // by subscription id, ascending
  std::uint64_t next_id_ = 1;
};

}  // namespace velto::webview
