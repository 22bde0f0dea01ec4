// The password of a CardDAV account: from a command (its first line of
// output) or from a file that only its owner may read (mode 0600 or
// stricter). The password is never logged, stored or put in a message.
#pragma once

#include "settings.h"

#include <string>

namespace ab::accounts {

// Answers true and the password, or false and the reason (which never holds
// the password or the command's output).
bool fetchPassword(const AccountSettings& account, std::string& password, std::string& reason);

}  // namespace ab::accounts
