// The window's records appended to a text, for the snapshot that nests them.
#pragma once

#include <string>

#include "app/account_view.h"
#include "drive-fs/sync_control.h"

namespace velto::app {

void write_account_view(std::string& out, const AccountView& view);
void write_pause(std::string& out, const sync::Pause& pause);
void write_transfer(std::string& out, const sync::Transfer& transfer);

}  // namespace velto::app
