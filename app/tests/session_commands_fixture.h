// The session fixture (app/testing/session_fixture.h) with what the tests of the session
// commands, sign-out and the web hand-off add: demo's drive signed in, and a session of it put
// in the slot directly, with a provider over the account's state database and no mount, watcher
// or engine. The test holds that session's inbox and reads what the commands send.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/session_fixture.h"
#include "drive-core/drive/drive.h"
#include "drive-fs/engine_interface.h"
#include "platform/credentials/testing/memory_credential_store.h"

namespace velto::app::testing {

class SessionCommandsTest : public SessionTest {
 protected:
  [[nodiscard]] static std::string user() { return std::string(kDemoUser); }
  // demo's drive, signed in at the first call; null when that failed the test.
  const std::shared_ptr<drive::Drive>& drive();
  // Puts a session of demo's drive in the slot: a provider over its state database
  // (`state_db_path`), the handle's sinks and sync control, the inbox's receiver kept here.
  void put_session();
  // The commands queued in that session's inbox so far (taken out).
  [[nodiscard]] std::vector<sync::SyncCommand> received();
  // A memory credential store in the services' place, whose failures the test sets.
  std::shared_ptr<credentials::testing::MemoryCredentialStore> use_memory_store();

  std::optional<sync::Receiver> inbox_;

 private:
  std::shared_ptr<drive::Drive> drive_;
};

}  // namespace velto::app::testing
