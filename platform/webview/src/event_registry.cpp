/*
 * Records which page handler listens to which event, one subscription per listen call, so a
 * handler that listens twice is given twice by handlers_of.
 */
#include "platform/webview/event_registry.h"

#include <utility>

namespace velto::webview {

std::uint64_t EventRegistry::listen(std::string event, std::uint64_t handler_id) {
  // The counter is not reset by clear, so an old id cannot remove a newer subscription.
  std::uint64_t id = next_id_++;
  subscriptions_.emplace(id, Subscription{.event = std::move(event), .handler_id = handler_id});
  return id;
}

bool EventRegistry::unlisten(std::string_view event, std::uint64_t event_id) {
  auto it = subscriptions_.find(event_id);
  // An id given with another event's name removes nothing.
  if (it == subscriptions_.end() || it->second.event != event) return false;
  subscriptions_.erase(it);
  return true;
}

std::vector<std::uint64_t> EventRegistry::handlers_of(std::string_view event) const {
  std::vector<std::uint64_t> handlers;
  for (const auto& [id, subscription] : subscriptions_) {
    if (subscription.event == event) handlers.push_back(subscription.handler_id);
  }
  return handlers;
}

void EventRegistry::clear() { subscriptions_.clear(); }

}  // namespace velto::webview
