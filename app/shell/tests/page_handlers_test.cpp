// The handlers of the shell keys the page calls, reached through the router and the window's
// real grant, over a fake picker, a fake launcher and an autostart entry in a scratch
// XDG_CONFIG_HOME.
#include "app/shell/page_handlers.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/config/command_authority.h"
#include "app/config/permission_catalogue.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "platform/webview/testing/recorded_call.h"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using webview::testing::error_answer;
using webview::testing::recorded_call;
using webview::testing::value_answer;
using namespace std::string_literals;

const config::CommandAllowList& main_grant() {
  // Built on the first call and kept until the program ends, so the routers and handlers of all
  // the tests can refer to the same grant.
  static const config::CommandAllowList built =
      config::main_window_grant(config::build_permission_catalogue());
  return built;
}

// Sets an environment variable for as long as it lives.
class ScopedEnvironment {
 public:
  // The name is kept as a bare pointer, so it has to outlive the object, as a string literal does.
  // The old value is copied, because setenv may invalidate the text getenv returned.
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) saved_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    // A variable that was unset is removed again rather than set to the empty string, since
    // programs can tell the two apart.
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A picker that records where it opens and keeps its completion for the test.
struct FakePicker {
  std::vector<fs::path> opened_at;
  // Nothing completes by itself: a test calls the stored completion with a path for a choice, or
  // with nullopt for a cancel.
  std::vector<std::move_only_function<void(std::optional<std::string>)>> pending;
};

class PageHandlersTest : public ::testing::Test {
 protected:
  PageHandlersTest()
      : config_home_("XDG_CONFIG_HOME", scratch_.file("config").string()),
        home_("HOME", scratch_.file("home").string()),
        // The entry of the configuration folder, for a program whose path needs quoting.
        autostart_(desktop::Autostart::for_this_program({}).entry_file(),
                   "/opt/Velto Drive/current/velto-drive", {"--minimized"}),
        dispatcher_({}),
        router_(main_grant(), dispatcher_,
                page_handlers(
                    {.events = events_,
                     .pick_folder =
                         [this](const fs::path& start,
                                std::move_only_function<void(std::optional<std::string>)> done) {
                           // Recorded together, so that the folder and the completion of one
                           // opening have the same index.
                           picker_.opened_at.push_back(start);
                           picker_.pending.push_back(std::move(done));
                         },
                     .autostart = autostart_,
                     .grant = main_grant(),
                     .launch_url = [this](std::string_view url) -> Result<void> {
                       // Noted before the failure is returned, so a test can see that a launch was
                       // attempted even when it fails.
                       launched_.emplace_back(url);
                       if (launch_error_) return fail(*launch_error_);
                       return {};
                     }})) {
    // Only the home folder is made. The configuration folder is left out, so enabling autostart
    // has to create the folders it needs.
    fs::create_directories(scratch_.file("home"));
  }

  // Routes a call from the program's own page; the answer, or none while it is pending.
  std::pair<std::optional<webview::Answer>, std::shared_ptr<webview::testing::AnswerRecord>> call(
      std::string key, nlohmann::json args) {
    auto recorded = recorded_call(std::move(key), std::move(args));
    router_.route(std::move(recorded.call));
    // The second part is shared with the call's reply, so a test can read an answer that arrives
    // after route has returned.
    return {recorded.answer->get(), recorded.answer};
  }

  // For calls whose handler answers before route returns. A missing answer fails the test but
  // yields a placeholder, so the comparison that follows still has something to print.
  webview::Answer answer(std::string key, nlohmann::json args) {
    std::optional<webview::Answer> given = call(std::move(key), std::move(args)).first;
    EXPECT_TRUE(given.has_value());
    return given.value_or(error_answer("(no answer)"));
  }

  // The order of these members matters. The scratch folder is needed for the two variables, and
  // these must be set before autostart_ works out its file, or the entry would land in the real
  // user's configuration.
  velto::testing::ScratchFolder scratch_;
  ScopedEnvironment config_home_;
  ScopedEnvironment home_;
  desktop::Autostart autostart_;
  webview::EventRegistry events_;
  FakePicker picker_;
  std::vector<std::string> launched_;
  std::optional<std::string> launch_error_;
  // The dispatcher and the router come last, after the objects the handlers use, and are therefore
  // destroyed before them.
  CommandDispatcher dispatcher_;
  CallRouter router_;
};

TEST_F(PageHandlersTest, SevenGrantedKeysHaveAHandlerAndTheOthersAreNotFound) {
  // Compared as an ordered list with the keys as the table yields them, so a new handler has to be
  // entered at its sorted place.
  const std::vector<std::string_view> served = {
      "plugin:autostart|disable", "plugin:autostart|enable", "plugin:autostart|is_enabled",
      "plugin:dialog|open",       "plugin:event|listen",     "plugin:event|unlisten",
      "plugin:opener|open_url"};
  // The callbacks may be empty here because the table is only listed and none of its handlers is
  // called.
  ShellHandlers table = page_handlers({.events = events_,
                                       .pick_folder = nullptr,
                                       .autostart = autostart_,
                                       .grant = main_grant(),
                                       .launch_url = nullptr});
  std::vector<std::string_view> keys;
  for (const auto& [key, handler] : table) keys.emplace_back(key);
  EXPECT_EQ(keys, served);

  std::vector<std::string_view> without_handler;
  for (std::string_view key : config::granted_shell_keys(main_grant())) {
    // What remains are keys the grant admits but no handler serves. The router must answer them
    // itself with "not found".
    if (table.contains(key)) continue;
    without_handler.push_back(key);
    // Arguments the handlers of the seven would take; nothing runs all the same.
    EXPECT_EQ(answer(std::string(key), {{"url", "https://exemple.fr"},
                                        {"directory", true},
                                        {"event", "changed"},
                                        {"handler", 1}}),
              error_answer(fmt::format("Command {} not found", key)));
  }
  // Counts the keys granted without a handler, so it changes when the window's grant does or when
  // a handler is added.
  EXPECT_EQ(without_handler.size(), 91u);
  EXPECT_THAT(without_handler, ::testing::Contains("plugin:webview|internal_toggle_devtools"));
  EXPECT_THAT(without_handler, ::testing::Contains("plugin:window|title"));
  // The arguments would have suited a launch, a picker or a listener, so these checks would notice
  // a key that reached the wrong handler.
  EXPECT_THAT(launched_, IsEmpty());
  EXPECT_THAT(picker_.opened_at, IsEmpty());
  EXPECT_FALSE(fs::exists(autostart_.entry_file()));
  EXPECT_THAT(events_.handlers_of("changed"), IsEmpty());
}

// An address has to pass the scope before the launcher sees it. A refusal by the scope and
// arguments that cannot be decoded give different errors, and neither launches anything.
TEST_F(PageHandlersTest, OpenUrlLaunchesOnlyAddressesOfTheOpenersScope) {
  struct Case {
    nlohmann::json args;
    std::optional<std::string> error;  // none: launched
  };
  auto refused = [](const std::string& url) { return "Adresse non autorisée : " + url; };
  const std::vector<Case> cases = {
      {{{"url", "https://app.velto-drive.example/connexion?inscription"}, {"with", nullptr}}, {}},
      {{{"url", "http://exemple.fr/page"}}, {}},
      {{{"url", "mailto:aide@exemple.fr"}, {"with", nullptr}, {"autre", 1}}, {}},
      {{{"url", "tel:+33123456789"}}, {}},
      {{{"url", "file:///etc/passwd"}}, refused("file:///etc/passwd")},
      {{{"url", "data:text/html,<b>x</b>"}}, refused("data:text/html,<b>x</b>")},
      {{{"url", "javascript:alert(1)"}}, refused("javascript:alert(1)")},
      {{{"url", "ftp://exemple.fr/f"}}, refused("ftp://exemple.fr/f")},
      {{{"url", "HTTPS://exemple.fr"}}, refused("HTTPS://exemple.fr")},
      {{{"url", "https://exemple.fr"}, {"with", "firefox"}}, refused("https://exemple.fr")},
      {{{"url", "https://exemple.fr"}, {"with", ""}}, refused("https://exemple.fr")},
      {{{"url", "https://a\nb"}}, refused("https://a\nb")},
      {{{"url", "https://exemple.fr/\0x"s}}, refused("https://exemple.fr/\0x"s)},
      {{{"url", "https://exemple.fr/a b"}}, refused("https://exemple.fr/a b")},
      {{{"url", ""}}, refused("")},
      {{{"with", nullptr}},
       "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url "
       "missing required key url"},
      {{{"url", 5}},
       "invalid args `url` for command `plugin:opener|open_url`: invalid type: an integer, "
       "expected a string"},
      {{{"url", "https://exemple.fr"}, {"with", true}},
       "invalid args `with` for command `plugin:opener|open_url`: invalid type: a boolean, "
       "expected a string or null"},
      {"https://exemple.fr",
       "invalid args for command `plugin:opener|open_url`: expected an object"},
  };
  for (const Case& c : cases) {
    launched_.clear();
    webview::Answer got = answer("plugin:opener|open_url", c.args);
    if (!c.error) {
      EXPECT_EQ(got, value_answer(nullptr)) << c.args.dump();
      // The launcher gets the address exactly as the page wrote it, and only once.
      EXPECT_THAT(launched_, ElementsAre(c.args["url"].get<std::string>()));
    } else {
      EXPECT_EQ(got, error_answer(*c.error)) << c.args.dump();
      EXPECT_THAT(launched_, IsEmpty()) << c.args.dump();
    }
  }

  launched_.clear();
  launch_error_ = "Failed to launch the handler";
  // The address passes the scope this time and the launcher fails: its text becomes the call's
  // error.
  EXPECT_EQ(answer("plugin:opener|open_url", {{"url", "https://exemple.fr"}}),
            error_answer("Failed to launch the handler"));
  EXPECT_THAT(launched_, ElementsAre("https://exemple.fr"));
}

// A grant made by hand: open_url admitted with a command scope of its own beside the global one.
config::CommandAllowList scoped_grant(std::vector<nlohmann::json> command_deny,
                                      std::uint64_t scope_ref) {
  config::CommandAllowList grant;
  grant.allowed_commands["plugin:opener|open_url"] = {{.context = config::CallContext::local(),
                                                       .windows = {"main"},
                                                       .webviews = {},
                                                       .scope_ref = scope_ref}};
  // The command's scopes are always filed under 1. A scope_ref of 1 finds them, while 2 gives a
  // record that points to nothing.
  grant.command_scopes[1] = {.allow = {}, .deny = std::move(command_deny)};
  // Allows any https address, so a refusal in the test below comes from the command's own scope.
  grant.global_scopes["opener"] = {.allow = {{{"url", "https://*"}}}, .deny = {}};
  return grant;
}

TEST(OpenUrlScopes, TheCommandScopesOfTheAdmittingRecordsCountToo) {
  struct Case {
    config::CommandAllowList grant;
    std::string url;
    std::optional<std::string> error;
  };
  // In turn: a deny that does not match leaves the global allow in force; one that matches wins
  // over it; one without a "url" cannot be read and fails the call; and a reference of 2 finds no
  // scope and fails as well.
  const std::vector<Case> cases = {
      {scoped_grant({{{"url", "https://interdit.example/*"}}}, 1), "https://permis.example/", {}},
      {scoped_grant({{{"url", "https://interdit.example/*"}}}, 1), "https://interdit.example/x",
       "Adresse non autorisée : https://interdit.example/x"},
      // A deny value that cannot be read refuses rather than being skipped.
      {scoped_grant({{{"path", "/"}}}, 1), "https://permis.example/",
       "Valeur de portée d'adresse illisible : {\"path\":\"/\"}"},
      {scoped_grant({}, 2), "https://permis.example/",
       "Portée d'adresse introuvable dans les autorisations de la fenêtre"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> launched;
    webview::EventRegistry events;
    // Placeholder paths are enough, as this test calls no autostart key.
    const desktop::Autostart autostart("/nonexistent/entry.desktop", "/bin/true", {});
    CommandDispatcher dispatcher({});
    // The same grant goes to both: the router uses it to admit the call, the handler to look up
    // the scopes of the records that admitted it.
    CallRouter router(c.grant, dispatcher,
                      page_handlers({.events = events,
                                     .pick_folder = nullptr,
                                     .autostart = autostart,
                                     .grant = c.grant,
                                     .launch_url = [&](std::string_view url) -> Result<void> {
                                       launched.emplace_back(url);
                                       return {};
                                     }}));
    auto recorded = recorded_call("plugin:opener|open_url", {{"url", c.url}});
    router.route(std::move(recorded.call));
    if (!c.error) {
      EXPECT_EQ(recorded.answer->get(), value_answer(nullptr)) << c.url;
      EXPECT_THAT(launched, ElementsAre(c.url));
    } else {
      EXPECT_EQ(recorded.answer->get(), error_answer(*c.error)) << c.url;
      EXPECT_THAT(launched, IsEmpty());
    }
  }
}

// A file that cannot be opened reads as empty text, so a comparison with the expected entry fails
// without an exception.
std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Goes through the whole cycle by way of the handlers and checks the file itself. Enabling and
// disabling can be repeated: the second time succeeds and changes nothing.
TEST_F(PageHandlersTest, AutostartWritesTheEntryOfTheConfigurationFolder) {
  const fs::path entry = scratch_.file("config/autostart/fr.drivevelto.client.desktop");
  // Stops the test before anything is written if the entry does not lie in the scratch folder.
  ASSERT_EQ(autostart_.entry_file(), entry);
  // The program's path is quoted because spaces separate arguments in Exec; "--minimized" needs no
  // quotes.
  const std::string expected =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Velto-Drive\n"
      "Exec=\"/opt/Velto Drive/current/velto-drive\" --minimized\n"
      "Terminal=false\n";

  // Disabling when there is no entry is a success, not an error.
  EXPECT_EQ(answer("plugin:autostart|disable", nlohmann::json::object()), value_answer(nullptr));
  EXPECT_EQ(answer("plugin:autostart|is_enabled", nlohmann::json::object()), value_answer(false));
  EXPECT_EQ(answer("plugin:autostart|enable", nlohmann::json::object()), value_answer(nullptr));
  EXPECT_EQ(file_text(entry), expected);
  // An unknown member is ignored, and the file is written anew rather than appended to: its text
  // stays the same.
  EXPECT_EQ(answer("plugin:autostart|enable", {{"ignoré", 1}}), value_answer(nullptr));
  EXPECT_EQ(file_text(entry), expected);
  EXPECT_EQ(answer("plugin:autostart|is_enabled", nlohmann::json::object()), value_answer(true));
  EXPECT_EQ(answer("plugin:autostart|disable", nlohmann::json::object()), value_answer(nullptr));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(answer("plugin:autostart|is_enabled", nlohmann::json::object()), value_answer(false));
  EXPECT_EQ(answer("plugin:autostart|disable", nlohmann::json::object()), value_answer(nullptr));

  // An array is refused before the handler acts, so no entry appears.
  EXPECT_EQ(answer("plugin:autostart|enable", nlohmann::json::array()),
            error_answer("invalid args for command `plugin:autostart|enable`: expected an object"));
  EXPECT_FALSE(fs::exists(entry));
  // A file where the autostart folder should be: the failure's text, with its cause.
  fs::remove(entry.parent_path());
  // fs::remove takes away only an empty folder, which this one is after the disabling above. The
  // temporary stream then leaves an empty file under the same name, and the entry cannot be
  // written beneath it.
  std::ofstream(entry.parent_path()) << "";
  EXPECT_EQ(answer("plugin:autostart|enable", nlohmann::json::object()),
            error_answer("Écriture de " + entry.string() + " impossible: Not a directory"));
}

TEST_F(PageHandlersTest, ThePickerOpensAtTheNearestExistingFolder) {
  const fs::path home = scratch_.file("home");
  const fs::path folder = scratch_.file("dossiers/Mes documents");
  fs::create_directories(folder);
  // A plain file, to check that a path naming one opens its folder.
  std::ofstream(folder / "note.txt") << "x";
  struct Case {
    // Null stands for a member sent as null, which is not the same call as one without the member.
    nlohmann::json default_path;  // discarded: no member
    fs::path start;
  };
  // Missing parts are dropped from the end until a folder exists: "a/b/c" loses all three, and
  // "/nulle-part/Velto-Drive" goes up to "/". An existing folder is kept as written, with its
  // trailing slash. Home is the start for an empty, relative, null or absent path, and for one
  // with a NUL inside, which is not cut at the NUL.
  const std::vector<Case> cases = {
      {folder.string(), folder},
      {(folder / "Velto-Drive").string(), folder},
      {(folder / "a/b/c").string(), folder},
      {(folder / "note.txt").string(), folder},
      {folder.string() + "/", folder.string() + "/"},
      {"/nulle-part/Velto-Drive", "/"},
      {"", home},
      {"relatif/dossier", home},
      {nullptr, home},
      {nlohmann::json::value_t::discarded, home},
      {(folder.string() + "\0/x"s), home},
  };
  for (const Case& c : cases) {
    nlohmann::json args = {{"directory", true}};
    if (!c.default_path.is_discarded()) args["defaultPath"] = c.default_path;
    auto [given, record] = call("plugin:dialog|open", args);
    // The handler must not answer before the picker is done, whatever the start folder.
    EXPECT_FALSE(given.has_value()) << "answered before the picker: " << args.dump();
    ASSERT_EQ(picker_.opened_at.size(), 1u) << args.dump();
    EXPECT_EQ(picker_.opened_at.front(), c.start) << args.dump();
    // Both lists are emptied in each round, so the size of 1 above counts this call's picker
    // alone. The completion is called before it is cleared, as clearing destroys it.
    picker_.opened_at.clear();
    picker_.pending.front()(std::nullopt);  // cancelled
    EXPECT_EQ(record->get(), value_answer(nullptr));
    picker_.pending.clear();
  }

  auto [given, record] = call("plugin:dialog|open", {{"directory", true}, {"defaultPath", home}});
  ASSERT_EQ(picker_.pending.size(), 1u);
  picker_.pending.front()(folder.string());
  // The chosen folder is handed to the page unchanged, as text.
  EXPECT_EQ(record->get(), value_answer(folder.string()));
  EXPECT_EQ(record->count(), 1);
}

TEST_F(PageHandlersTest, ThePickerOffersFoldersOnly) {
  const std::string prefix = "invalid args `directory` for command `plugin:dialog|open`: ";
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  // Leaving "directory" out is refused just like false, with an error of its own, so the page has
  // to ask for folders expressly. A "defaultPath" of the wrong type is an error too, unlike the
  // unusable texts above, which fall back to home.
  const std::vector<Case> cases = {
      {{{"directory", false}, {"defaultPath", "/"}},
       prefix + "invalid value: false, expected true: only folders can be picked"},
      {{{"defaultPath", "/"}},
       prefix + "command plugin:dialog|open missing required key directory"},
      {{{"directory", "true"}}, prefix + "invalid type: a string, expected a boolean"},
      {{{"directory", true}, {"defaultPath", 3}},
       "invalid args `defaultPath` for command `plugin:dialog|open`: invalid type: an integer, "
       "expected a string or null"},
      {nullptr, "invalid args for command `plugin:dialog|open`: expected an object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer("plugin:dialog|open", c.args), error_answer(c.error)) << c.args.dump();
  }
  // All these calls were refused before any picker was opened.
  EXPECT_THAT(picker_.opened_at, IsEmpty());
}

}  // namespace
}  // namespace velto::shell
