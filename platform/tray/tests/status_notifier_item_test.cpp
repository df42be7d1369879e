// The StatusNotifierItem on a private session bus, read and driven by the test watcher as a
// desktop's panel would.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drive-core/base/testing/scratch_folder.h"
#include "platform/tray/status_notifier_tray.h"
#include "platform/tray/testing/main_loop_thread.h"
#include "platform/tray/testing/test_watcher.h"

namespace velto::tray {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using testing::MainLoopThread;
using testing::TestWatcher;

// A 32 × 32 picture whose every byte differs from its neighbours, so that a swapped channel or
// a shifted row shows.
RgbaImage numbered_image(std::uint8_t seed) {
  RgbaImage image{.width = 32, .height = 32, .pixels = std::vector<std::uint8_t>(32 * 32 * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  return image;
}

// What the handlers received, on the main loop's thread.
class HandlerLog {
 public:
  MenuHandler menu_handler() {
    return [this](std::string_view id) {
      std::lock_guard lock(mutex_);
      ids_.emplace_back(id);
      menu_threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  IconEventHandler event_handler() {
    return [this](const IconEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }
  std::vector<std::string> wait_for_ids(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, TestWatcher::kDeadline, [&] { return ids_.size() >= count; });
    return ids_;
  }
  // The thread of each menu handler call so far.
  std::vector<std::thread::id> menu_threads() {
    std::lock_guard lock(mutex_);
    return menu_threads_;
  }
  std::vector<IconEvent> wait_for_events(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, TestWatcher::kDeadline, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ids_;
  std::vector<std::thread::id> menu_threads_;
  std::vector<IconEvent> events_;
};

std::vector<MenuEntry> sample_menu() {
  return {
      MenuEntry::item("open", "Ouvrir le dossier", ItemState::enabled),
      MenuEntry::separator(),
      MenuEntry::submenu("Suspendre",
                         {
                             MenuEntry::item("resume", "Reprendre", ItemState::disabled),
                             MenuEntry::item("pause-0", "30 minutes", ItemState::enabled),
                         }),
      MenuEntry::separator(),
      MenuEntry::item("quit", "Quitter mon_dossier", ItemState::enabled),
  };
}

class StatusNotifierItemTest : public ::testing::Test {
 protected:
  void TearDown() override { destroy_icon(); }

  std::unique_ptr<TestWatcher> start_watcher() {
    auto watcher = TestWatcher::start();
    EXPECT_TRUE(watcher.has_value()) << watcher.error().chain_text();
    return watcher ? std::move(*watcher) : nullptr;
  }

  // A watcher with the icon registered to it; null after a failure.
  std::unique_ptr<TestWatcher> start_watcher_and_icon() {
    auto watcher = start_watcher();
    if (!watcher) return nullptr;
    create_icon();
    if (!icon_ || !watcher->wait_for_registrations(1)) {
      ADD_FAILURE() << "the icon did not register";
      return nullptr;
    }
    return watcher;
  }

  // Makes the icon on the main loop, as the shell's setup does.
  void create_icon(std::vector<MenuEntry> menu = sample_menu()) {
    auto made = loop_.run([&] { return make_icon(std::move(menu)); });
    ASSERT_TRUE(made.has_value()) << made.error().chain_text();
    icon_ = std::move(*made);
  }

  // The same on the calling thread, which must be the main loop's.
  Result<std::unique_ptr<TrayIcon>> make_icon(std::vector<MenuEntry> menu = sample_menu()) {
    StatusNotifierTray tray;
    return tray.create_icon(TrayIconDescription{.image = numbered_image(1),
                                                .tooltip = "Velto-Drive",
                                                .menu = std::move(menu),
                                                .on_menu_item = log_.menu_handler(),
                                                .on_event = log_.event_handler()});
  }

  void destroy_icon() {
    loop_.run([&] { icon_.reset(); });
  }

  // The menu's id of the entry labelled `label`, as the panel reads it.
  int menu_id(TestWatcher& watcher, std::string_view label) {
    auto layout = watcher.menu_layout();
    EXPECT_TRUE(layout.has_value()) << layout.error().chain_text();
    const TestWatcher::MenuNode* node = layout ? layout->find(label) : nullptr;
    EXPECT_NE(node, nullptr) << label;
    return node ? node->id : -1;
  }

  // Reads the menu again after each property update until `wanted` holds; false at the deadline.
  // `updates` is the number of updates seen before the change was asked for.
  template <class Predicate>
  bool wait_for_layout(TestWatcher& watcher, std::size_t updates, Predicate wanted) {
    for (;;) {
      auto layout = watcher.menu_layout();
      if (layout && wanted(*layout)) return true;
      if (!watcher.wait_for_signals("ItemsPropertiesUpdated", ++updates)) return false;
    }
  }

  MainLoopThread loop_;
  HandlerLog log_;
  std::unique_ptr<TrayIcon> icon_;
};

TEST_F(StatusNotifierItemTest, RegistersWithTheWatcherAndShowsItsProperties) {
  auto watcher = start_watcher_and_icon();
  ASSERT_TRUE(watcher);
  const auto registration = watcher->registrations().front();
  EXPECT_EQ(registration.service, fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid()));

  struct Expected {
    const char* property;
    const char* value;
  };
  for (const Expected& expected :
       {Expected{"Category", "ApplicationStatus"}, Expected{"Id", "fr.drivevelto.client"},
        Expected{"Title", "Velto-Drive"}, Expected{"Status", "Active"},
        Expected{"Menu", "/MenuBar"}}) {
    auto value = watcher->string_property(expected.property);
    ASSERT_TRUE(value.has_value()) << value.error().chain_text();
    EXPECT_EQ(*value, expected.value) << expected.property;
  }
  auto is_menu = watcher->bool_property("ItemIsMenu");
  ASSERT_TRUE(is_menu.has_value());
  EXPECT_FALSE(*is_menu);

  auto tip = watcher->tool_tip();
  ASSERT_TRUE(tip.has_value()) << tip.error().chain_text();
  EXPECT_EQ(tip->icon_name, "");
  EXPECT_TRUE(tip->pixmaps.empty());
  EXPECT_EQ(tip->title, "Velto-Drive");
  EXPECT_EQ(tip->description, "");
}

TEST_F(StatusNotifierItemTest, IconPixmapIsTheImageInNetworkOrderArgb) {
  auto watcher = start_watcher_and_icon();
  ASSERT_TRUE(watcher);
  auto pixmaps = watcher->icon_pixmaps();
  ASSERT_TRUE(pixmaps.has_value()) << pixmaps.error().chain_text();
  ASSERT_EQ(pixmaps->size(), 1u);
  const TestWatcher::Pixmap& pixmap = pixmaps->front();
  EXPECT_EQ(pixmap.width, 32);
  EXPECT_EQ(pixmap.height, 32);
  const RgbaImage rgba = numbered_image(1);
  ASSERT_EQ(pixmap.argb.size(), rgba.pixels.size());
  for (std::size_t i = 0; i < rgba.pixels.size(); i += 4) {
    const std::vector<std::uint8_t> argb(pixmap.argb.begin() + i, pixmap.argb.begin() + i + 4);
    ASSERT_THAT(argb, ElementsAre(rgba.pixels[i + 3], rgba.pixels[i], rgba.pixels[i + 1],
                                  rgba.pixels[i + 2]))
        << "pixel " << i / 4;
  }
}

TEST_F(StatusNotifierItemTest, ChangesFromAWorkerReachTheBusInOrderWithoutWaiting) {
  auto watcher = start_watcher_and_icon();
  ASSERT_TRUE(watcher);

  // The main loop is busy: a worker's changes must not wait for it.
  std::latch loop_blocked(1);
  std::latch release_loop(1);
  std::thread busy([&] {
    loop_.run([&] {
      loop_blocked.count_down();
      release_loop.wait();
    });
  });
  loop_blocked.wait();
  std::thread worker([&] {
    icon_->set_tooltip("Velto-Drive — Synchronisation…");
    icon_->set_tooltip("Velto-Drive — À jour");
    icon_->set_image(numbered_image(9));
  });
  worker.join();  // returned while the loop is still blocked
  EXPECT_EQ(watcher->signal_count("NewToolTip"), 0u);
  release_loop.count_down();
  busy.join();

  ASSERT_TRUE(watcher->wait_for_signals("NewToolTip", 2));
  ASSERT_TRUE(watcher->wait_for_signals("NewIcon", 1));
  auto tip = watcher->tool_tip();
  ASSERT_TRUE(tip.has_value());
  EXPECT_EQ(tip->title, "Velto-Drive — À jour");
  auto pixmaps = watcher->icon_pixmaps();
  ASSERT_TRUE(pixmaps.has_value());
  ASSERT_EQ(pixmaps->size(), 1u);
  const RgbaImage expected = numbered_image(9);
  EXPECT_EQ(pixmaps->front().argb[0], expected.pixels[3]);
  EXPECT_EQ(pixmaps->front().argb[1], expected.pixels[0]);
}

TEST_F(StatusNotifierItemTest, MenuLayoutHasTheEntriesInOrder) {
  auto watcher = start_watcher_and_icon();
  ASSERT_TRUE(watcher);
  auto layout = watcher->menu_layout();
  ASSERT_TRUE(layout.has_value()) << layout.error().chain_text();

  const auto& top = layout->children;
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top[0].label, "Ouvrir le dossier");
  EXPECT_TRUE(top[0].enabled);
  EXPECT_EQ(top[1].type, "separator");
  EXPECT_EQ(top[2].label, "Suspendre");
  EXPECT_EQ(top[2].children_display, "submenu");
  EXPECT_EQ(top[3].type, "separator");
  // A single underscore would make the next letter a mnemonic and vanish from the label.
  EXPECT_EQ(top[4].label, "Quitter mon__dossier");

  const auto& submenu = top[2].children;
  ASSERT_EQ(submenu.size(), 2u);
  EXPECT_EQ(submenu[0].label, "Reprendre");
  EXPECT_FALSE(submenu[0].enabled);
  EXPECT_EQ(submenu[1].label, "30 minutes");
  EXPECT_TRUE(submenu[1].enabled);
}

TEST_F(StatusNotifierItemTest, TheMenuIsOnTheBusBeforeTheItemCanRegister) {
  auto watcher = start_watcher();
  ASSERT_TRUE(watcher);
  // The item registers from the main loop, and a host may read the menu as soon as it learns of
  // the item. So nothing that the main loop has not run yet when the icon is made may be needed
  // for the menu to be there: the objects are looked at while this job still holds the loop.
  struct Seen {
    std::vector<std::string> item;
    std::vector<std::string> menu;
  };
  auto seen = loop_.run([&]() -> Result<Seen> {
    icon_ = VELTO_TRY(make_icon());
    const std::string bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    auto item = VELTO_TRY(watcher->object_interfaces(bus_name, kItemObjectPath));
    auto menu = VELTO_TRY(watcher->object_interfaces(bus_name, kMenuObjectPath));
    return Seen{.item = std::move(item), .menu = std::move(menu)};
  });
  ASSERT_TRUE(seen.has_value()) << seen.error().chain_text();
  EXPECT_THAT(seen->item, Contains("org.kde.StatusNotifierItem"));
  EXPECT_THAT(seen->menu, Contains("com.canonical.dbusmenu"));

  // And the host that reads it right after the registration finds the whole menu.
  ASSERT_TRUE(watcher->wait_for_registrations(1));
  auto layout = watcher->menu_layout();
  ASSERT_TRUE(layout.has_value()) << layout.error().chain_text();
  EXPECT_EQ(layout->children.size(), 5u);
}

TEST_F(StatusNotifierItemTest, ChosenItemsReachTheHandlerOnlyWhileEnabled) {
  auto watcher = start_watcher_and_icon();
  ASSERT_TRUE(watcher);
  const int resume = menu_id(*watcher, "Reprendre");
  const int pause = menu_id(*watcher, "30 minutes");

  // A click on the greyed-out item is dropped; the next one arrives alone.
  ASSERT_TRUE(watcher->menu_event(resume, "clicked").has_value());
  ASSERT_TRUE(watcher->menu_event(pause, "clicked").has_value());
  EXPECT_THAT(log_.wait_for_ids(1), ElementsAre("pause-0"));

  // Enabled from a worker, as the ticker does when a pause ends.
  const std::size_t updates = watcher->signal_count("ItemsPropertiesUpdated");
  std::thread([&] {
    icon_->set_item_state("resume", ItemState::enabled);
    icon_->set_item_state("pause-0", ItemState::disabled);
    icon_->set_item_state("no-such-item", ItemState::disabled);
  }).join();
  ASSERT_TRUE(wait_for_layout(*watcher, updates, [](const TestWatcher::MenuNode& menu) {
    return menu.find("Reprendre")->enabled && !menu.find("30 minutes")->enabled;
  }));

  ASSERT_TRUE(watcher->menu_event(pause, "clicked").has_value());
  ASSERT_TRUE(watcher->menu_event(resume, "clicked").has_value());
  EXPECT_THAT(log_.wait_for_ids(2), ElementsAre("pause-0", "resume"));
  const std::thread::id main_thread = loop_.run([] { return std::this_thread::get_id(); });
  EXPECT_THAT(log_.menu_threads(), Each(main_thread));
}

TEST_F(StatusNotifierItemTest, HostRequestsArriveAsIconEvents) {
  auto watcher = start_watcher_and_icon();
  ASSERT_TRUE(watcher);
  // Whatever the coordinates, each request gives one event.
  ASSERT_TRUE(watcher->click("Activate", 100, 5).has_value());
  ASSERT_TRUE(watcher->click("SecondaryActivate", -3, 0).has_value());
  ASSERT_TRUE(watcher->click("ContextMenu", 0, 0).has_value());
  ASSERT_TRUE(watcher->scroll(120, "vertical").has_value());
  EXPECT_THAT(
      log_.wait_for_events(4),
      ElementsAre(IconEvent{IconEventKind::click, MouseButton::left, ButtonState::released},
                  IconEvent{IconEventKind::click, MouseButton::middle, ButtonState::released},
                  IconEvent{IconEventKind::click, MouseButton::right, ButtonState::released},
                  IconEvent{IconEventKind::scroll, MouseButton::middle, ButtonState::released}));
}

// Standard error of this process, sent to a file while the object lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(std::filesystem::path file) : file_(std::move(file)) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    std::ifstream in(file_);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST_F(StatusNotifierItemTest, WithoutAWatcherItWarnsAndRegistersWhenOneAppears) {
  velto::testing::ScratchFolder scratch;
  CapturedStderr captured(scratch.file("stderr"));
  create_icon();
  auto watcher = start_watcher();
  ASSERT_TRUE(watcher);
  // The watcher's absence is seen before its arrival, so the warning is out by now.
  ASSERT_TRUE(watcher->wait_for_registrations(1));
  EXPECT_EQ(captured.text(), std::string(kNoNotificationAreaWarning) + "\n");
  auto title = watcher->string_property("Title");
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(*title, "Velto-Drive");
}

TEST_F(StatusNotifierItemTest, RegistersAgainWithARestartedWatcher) {
  auto first = start_watcher();
  ASSERT_TRUE(first);
  create_icon();
  ASSERT_TRUE(first->wait_for_registrations(1));
  first.reset();  // the panel goes away...

  auto second = start_watcher();  // ...and comes back
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->wait_for_registrations(1));
  const int quit = menu_id(*second, "Quitter mon__dossier");
  ASSERT_TRUE(second->menu_event(quit, "clicked").has_value());
  EXPECT_THAT(log_.wait_for_ids(1), ElementsAre("quit"));
}

TEST_F(StatusNotifierItemTest, ADestroyedIconFreesItsNameAndIgnoresLateChanges) {
  auto watcher = start_watcher_and_icon();
  ASSERT_TRUE(watcher);
  // Posted before the icon goes, run after it went.
  loop_.run([&] {
    icon_->set_tooltip("trop tard");
    icon_.reset();
  });
  create_icon();  // the same bus name again
  ASSERT_TRUE(watcher->wait_for_registrations(2));
  auto tip = watcher->tool_tip();
  ASSERT_TRUE(tip.has_value()) << tip.error().chain_text();
  EXPECT_EQ(tip->title, "Velto-Drive");
}

TEST_F(StatusNotifierItemTest, MenuWithARepeatedIdIsRefused) {
  auto made = loop_.run([&] {
    return StatusNotifierTray().create_icon(TrayIconDescription{
        .image = numbered_image(1),
        .tooltip = "Velto-Drive",
        .menu = {MenuEntry::item("open", "A", ItemState::enabled),
                 MenuEntry::submenu("B", {MenuEntry::item("open", "C", ItemState::enabled)})}});
  });
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "identifiant de menu en double : open");
}

}  // namespace
}  // namespace velto::tray
