/*
 * Keeps what was asked of the tray and its icons in one Record, which the tray and each icon hold
 * through a shared_ptr, so an icon can outlive its tray. create_icon checks the menu, replaces the
 * Record's contents and gives the icon a number; an icon writes to the Record only while its
 * number is the latest. choose and send look up the handler under the mutex and call it after
 * unlocking.
 */
#include "platform/tray/testing/recording_tray.h"

#include <map>
#include <utility>

namespace velto::tray::testing {

struct RecordingTray::Record {
  mutable std::mutex mutex;
  std::optional<Error> next_failure;
  std::size_t created = 0;
  bool alive = false;
  std::vector<MenuEntry> menu;
  std::map<std::string, ItemState, std::less<>> states;
  std::vector<RgbaImage> images;
  std::vector<std::string> tooltips;
  MenuHandler on_menu_item;
  IconEventHandler on_event;
};

namespace {

// As the real tray: every item has an id of its own.
Result<void> collect_items(const std::vector<MenuEntry>& entries,
                           std::map<std::string, ItemState, std::less<>>& states) {
  // Items of all submenu levels land in one flat map, so an id used at the top and again in a
  // submenu is a duplicate: emplace finds the key and returns false. Entries of another kind need
  // no id.
  for (const MenuEntry& entry : entries) {
    if (entry.kind == MenuEntry::Kind::item &&
        (entry.id.empty() || !states.emplace(entry.id, entry.state).second)) {
      return fail("identifiant de menu absent ou en double : " + entry.id);
    }
    VELTO_TRY(collect_items(entry.children, states));
  }
  return {};
}

}  // namespace

class RecordingTray::Icon final : public TrayIcon {
 public:
  Icon(std::shared_ptr<Record> record, std::size_t number)
      : record_(std::move(record)), number_(number) {}
  ~Icon() override {
    std::lock_guard lock(record_->mutex);
    // If icon 1 is destroyed after icon 2 was made, created is 2 and number_ is 1, so alive stays
    // true for icon 2.
    if (current()) record_->alive = false;
  }

  void set_image(RgbaImage image) override {
    std::lock_guard lock(record_->mutex);
    if (current()) record_->images.push_back(std::move(image));
  }
  void set_tooltip(std::string text) override {
    std::lock_guard lock(record_->mutex);
    if (current()) record_->tooltips.push_back(std::move(text));
  }
  void set_item_state(std::string id, ItemState state) override {
    std::lock_guard lock(record_->mutex);
    if (!current()) return;
    auto found = record_->states.find(id);
    if (found != record_->states.end()) found->second = state;
  }

 private:
  // Whether this is the last icon made; caller holds the record's mutex.
  bool current() const { return record_->created == number_; }

  std::shared_ptr<Record> record_;
  std::size_t number_;
};

RecordingTray::RecordingTray() : record_(std::make_shared<Record>()) {}

void RecordingTray::fail_next_creation(Error error) {
  std::lock_guard lock(record_->mutex);
  record_->next_failure = std::move(error);
}

Result<std::unique_ptr<TrayIcon>> RecordingTray::create_icon(TrayIconDescription description) {
  std::lock_guard lock(record_->mutex);
  // A planned failure is used up before the menu is looked at, and leaves the record of the
  // previous icon as it was.
  if (record_->next_failure) {
    Error error = std::move(*record_->next_failure);
    record_->next_failure.reset();
    return fail(std::move(error));
  }
  // Filled apart from the record, so a refused menu changes neither the count nor the previous
  // icon's data.
  std::map<std::string, ItemState, std::less<>> states;
  VELTO_TRY(collect_items(description.menu, states));
  Record& record = *record_;
  // The new count is also the icon's number, starting at 1; from here on, setters of older icons
  // do nothing.
  ++record.created;
  record.alive = true;
  record.menu = std::move(description.menu);
  record.states = std::move(states);
  record.images = {std::move(description.image)};
  record.tooltips = {std::move(description.tooltip)};
  record.on_menu_item = std::move(description.on_menu_item);
  record.on_event = std::move(description.on_event);
  return std::make_unique<Icon>(record_, record.created);
}

std::size_t RecordingTray::icons_created() const {
  std::lock_guard lock(record_->mutex);
  return record_->created;
}

bool RecordingTray::icon_alive() const {
  std::lock_guard lock(record_->mutex);
  return record_->alive;
}

std::vector<MenuEntry> RecordingTray::menu() const {
  std::lock_guard lock(record_->mutex);
  return record_->menu;
}

std::vector<RgbaImage> RecordingTray::images() const {
  std::lock_guard lock(record_->mutex);
  return record_->images;
}

std::vector<std::string> RecordingTray::tooltips() const {
  std::lock_guard lock(record_->mutex);
  return record_->tooltips;
}

std::optional<ItemState> RecordingTray::item_state(std::string_view id) const {
  std::lock_guard lock(record_->mutex);
  auto found = record_->states.find(id);
  if (found == record_->states.end()) return std::nullopt;
  return found->second;
}

bool RecordingTray::choose(std::string_view id) {
  MenuHandler handler;
  {
    std::lock_guard lock(record_->mutex);
    auto found = record_->states.find(id);
    if (!record_->alive || found == record_->states.end() || found->second == ItemState::disabled ||
        !record_->on_menu_item) {
      return false;
    }
    // Copied so that the call can happen without the mutex, which is not recursive: a handler may
    // call set_item_state or create_icon, and both lock it.
    handler = record_->on_menu_item;
  }
  handler(id);
  return true;
}

bool RecordingTray::send(IconEvent event) {
  IconEventHandler handler;
  {
    std::lock_guard lock(record_->mutex);
    if (!record_->alive || !record_->on_event) return false;
    handler = record_->on_event;
  }
  handler(event);
  return true;
}

}  // namespace velto::tray::testing
