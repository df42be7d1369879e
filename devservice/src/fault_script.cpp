/*
 * Keeps an ordered list of fault rules under one mutex; take hands out the fault of the first rule
 * that fits method, instance and path, and uses up one of its limited shots.
 */
#include "devservice/fault_script.h"

namespace velto::devservice {

void FaultScript::add(FaultRule rule) {
  PathPattern pattern(rule.path);
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(rule), std::move(pattern)});
}

void FaultScript::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::optional<Fault> FaultScript::take(std::string_view method, std::string_view path,
                                       InstanceIndex instance) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const FaultRule& rule = it->rule;
    if (rule.method != method) continue;
    // A rule without an instance fits every instance but kMaster, which has to be named.
    if (rule.instance ? *rule.instance != instance : instance == kMaster) continue;
    if (!it->pattern.match(path)) continue;
    // Copied first, because erase destroys the rule.
    Fault fault = rule.fault;
    if (rule.times && --*it->rule.times == 0) entries_.erase(it);
    return fault;
  }
  return std::nullopt;
}

}  // namespace velto::devservice
