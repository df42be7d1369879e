/*
 * Gathers what a session needs from the program itself: two addresses fixed at build time, a
 * Secret Service store and a link opener. Each call makes a new store and a new read-only object.
 */
#include "app/session_services.h"

#include "drive-core/api/build_settings.h"
#include "platform/credentials/secret_service_store.h"
#include "platform/desktop/opener.h"

namespace velto::app {

std::shared_ptr<const SessionServices> program_session_services() {
  return std::make_shared<const SessionServices>(SessionServices{
      .master_url = std::string(api::build::kMasterUrl),
      .web_url = std::string(api::build::kWebUrl),
      .store = std::make_shared<credentials::SecretServiceStore>(),
      .open_url = [](std::string_view url) { return desktop::open_url_through_page(url); },
  });
}

}  // namespace velto::app
