// The accounts' settings: which sources the address book syncs with.
//
// One TOML file, $XDG_CONFIG_HOME (or ~/.config) + "/xkt-addressbook/
// accounts.toml" (XKT_ACCOUNTS_FILE names another), documented in
// docs/accounts.md:
//
//   default = "local"          # source that new records go to
//   interval = 900             # seconds between background syncs (0: none)
//   [accounts.work]
//   type = "carddav"
//   url = "https://dav.example.org/"   # a host, the server or the book
//   user = "ann"
//   password_command = "pass show dav"  # or password_file = "~/.dav-pw"
//   allow_http = false                  # plain http beyond loopback
//   [accounts.notes]
//   type = "vdir"
//   path = "~/.contacts/notes"
//
// The local store itself is the source "local", always there.
#pragma once

#include <string>
#include <vector>

namespace ab::accounts {

inline constexpr const char* kLocalSource = "local";

enum class SourceType { CardDav, Vdir };

struct AccountSettings {
  std::string name;
  SourceType type = SourceType::CardDav;
  std::string url;              // CardDAV: as given (host, server or book)
  std::string user;
  std::string passwordCommand;  // one of these two
  std::string passwordFile;
  bool allowHttp = false;       // plain http to a host that is not loopback
  std::string path;             // vdir folder
};

struct Settings {
  std::string defaultSource = kLocalSource;
  int interval = 900;
  std::vector<AccountSettings> accounts;
  // One line per problem: "<file>:<line>: <problem>". Accounts with a
  // problem are left out; the others stand.
  std::vector<std::string> errors;

  const AccountSettings* find(const std::string& name) const;
};

// XKT_ACCOUNTS_FILE, else the file under $XDG_CONFIG_HOME (or ~/.config).
std::string settingsPath();

// Reads the settings; a missing file is the local store alone.
Settings loadSettings(const std::string& path);

// Writes the settings (atomically: temporary file and rename); answers an
// empty string or the reason it failed.
std::string saveSettings(const std::string& path, const Settings& settings);

// A leading "~/" becomes the home folder.
std::string expandHome(const std::string& path);

}  // namespace ab::accounts
