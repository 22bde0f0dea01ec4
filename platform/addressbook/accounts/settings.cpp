/*
 * Turns the accounts TOML file into a Settings value and writes such a value back as a new file.
 * Loading reads the text, checks who may change the file, parses it, takes the top-level settings,
 * then checks each account table, and last checks the default source against the accounts that
 * passed. Bad content is not thrown at the caller: each problem becomes a line in
 * Settings::errors, and what was read correctly stays. No state is kept between calls.
 */
#include "settings.h"

#include "fsutil.h"

// Must come before the include: loadSettings relies on toml::parse throwing toml::parse_error.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>

namespace ab::accounts {

// The pointer points into `accounts`, so it is valid only until that vector changes or the
// Settings is moved or destroyed.
const AccountSettings* Settings::find(const std::string& name) const {
  for (const auto& a : accounts)
    if (a.name == name) return &a;
  return nullptr;
}

// Only a leading "~/" counts: with HOME=/home/ann, "~/x" gives "/home/ann/x", while "~" alone and
// "~bob/x" come back unchanged.
std::string expandHome(const std::string& path) {
  if (path.rfind("~/", 0) != 0) return path;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + path.substr(1);
}

// A variable that is set but empty counts as unset. XKT_ACCOUNTS_FILE is used as it stands, with
// no "~/" expansion.
std::string settingsPath() {
  if (const char* p = std::getenv("XKT_ACCOUNTS_FILE"); p && *p) return p;
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) base = x;
  else base = expandHome("~/.config");
  return base + "/xkt-addressbook/accounts.toml";
}

namespace {

std::string where(const std::string& file, const toml::source_region& r) {
  return file + ":" + std::to_string(r.begin.line) + ": ";
}

bool validName(const std::string& n) {
  if (n.empty() || n.size() > 64) return false;
  // The cast matters: std::isalnum has undefined behaviour for a negative char, as bytes above 127
  // can be.
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

}  // namespace

Settings loadSettings(const std::string& path) {
  Settings s;
  std::string text;
  std::string err;
  if (!readFile(path, text, &err)) {
    // A failed read without a reason gives plain defaults and no error line.
    if (!err.empty()) s.errors.push_back(path + ": " + err);
    return s;
  }
  // The file names commands to run: one that others may change is not used.
  struct stat st {};
  // 022 masks the write bits of group and others: 0644 passes, 0664 does not. The owner must be
  // this user or root.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ((st.st_mode & 022) != 0 || (st.st_uid != ::getuid() && st.st_uid != 0))) {
    s.errors.push_back(path + ": other users may change this file, so its accounts are not used (chmod 600)");
    return s;
  }
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    s.errors.push_back(where(path, e.source()) + std::string(e.description()));
    return s;
  }
  for (auto&& [key, node] : root) {
    std::string k(key.str());
    if (k == "default") {
      if (auto v = node.value<std::string>()) s.defaultSource = *v;
      else s.errors.push_back(where(path, node.source()) + "\"default\" must be a source name in quotes");
    } else if (k == "interval") {
      // Read as 64 bits so that the range is checked before the value is narrowed to int.
      auto v = node.value<int64_t>();
      if (v && *v >= 0 && *v <= 86400 * 7) s.interval = static_cast<int>(*v);
      else s.errors.push_back(where(path, node.source()) + "\"interval\" must be a number of seconds (0 to 604800)");
    } else if (k != "accounts") {
      s.errors.push_back(where(path, node.source()) + "unknown setting \"" + k + "\"");
    }
  }
  if (auto* accts = root["accounts"].as_table()) {
    for (auto&& [key, node] : *accts) {
      AccountSettings a;
      a.name = std::string(key.str());
      auto* t = node.as_table();
      std::string at = where(path, node.source());
      if (!t) {
        s.errors.push_back(at + "account \"" + a.name + "\" must be a table ([accounts." + a.name + "])");
        continue;
      }
      if (!validName(a.name) || a.name == kLocalSource) {
        s.errors.push_back(at + "\"" + a.name + "\" is not a usable account name (letters, digits, - _ .; not \"local\")");
        continue;
      }
      // Holds the first problem found in this account; later checks run only while it is empty, so
      // an account adds at most one error line.
      std::string problem;
      // An absent key leaves `out` empty, which the checks by type below treat as not given.
      auto str = [&](const char* name, std::string& out) {
        const toml::node* n = t->get(name);
        if (!n) return;
        if (auto v = n->value<std::string>()) out = *v;
        else if (problem.empty()) problem = where(path, n->source()) + "\"" + name + "\" must be text in quotes";
      };
      std::string type;
      str("type", type);
      str("url", a.url);
      str("user", a.user);
      str("password_command", a.passwordCommand);
      str("password_file", a.passwordFile);
      str("path", a.path);
      if (const toml::node* n = t->get("allow_http")) {
        if (auto v = n->value<bool>()) a.allowHttp = *v;
        else if (problem.empty()) problem = where(path, n->source()) + "\"allow_http\" must be true or false";
      }
      // A misspelt key drops the whole account instead of being silently ignored.
      for (auto&& [k2, n2] : *t) {
        static const char* known[] = {"type", "url", "user", "password_command", "password_file", "path", "allow_http"};
        bool ok = false;
        for (const char* kn : known) ok = ok || k2.str() == kn;
        if (!ok && problem.empty())
          problem = where(path, n2.source()) + "unknown setting \"" + std::string(k2.str()) + "\" in account \"" + a.name + "\"";
      }
      // Equal emptiness of the two password settings means both or neither were given; either case
      // is a problem.
      if (problem.empty()) {
        if (type == "carddav") {
          a.type = SourceType::CardDav;
          if (a.url.empty()) problem = at + "account \"" + a.name + "\" needs a \"url\"";
          else if (a.user.empty()) problem = at + "account \"" + a.name + "\" needs a \"user\"";
          else if (a.passwordCommand.empty() == a.passwordFile.empty())
            problem = at + "account \"" + a.name + "\" needs exactly one of \"password_command\" and \"password_file\"";
        } else if (type == "vdir") {
          a.type = SourceType::Vdir;
          if (a.path.empty()) problem = at + "account \"" + a.name + "\" needs a \"path\"";
        } else {
          problem = at + "account \"" + a.name + "\" needs \"type\" = \"carddav\" or \"vdir\"";
        }
      }
      if (!problem.empty()) {
        s.errors.push_back(problem);
        continue;
      }
      s.accounts.push_back(std::move(a));
    }
  } else if (root.contains("accounts")) {
    s.errors.push_back(where(path, root["accounts"].node()->source()) + "\"accounts\" must be a table");
  }
  // Runs after the accounts are collected, since find sees only those that passed. If "work" is
  // the default but was rejected, the default becomes "local".
  if (s.defaultSource != kLocalSource && !s.find(s.defaultSource)) {
    s.errors.push_back(path + ": the default source \"" + s.defaultSource + "\" is not a usable account; new records stay local");
    s.defaultSource = kLocalSource;
  }
  return s;
}

// Built from `s` alone: comments in the old file, and accounts that loading rejected, do not carry
// over.
std::string saveSettings(const std::string& path, const Settings& s) {
  toml::table root;
  root.insert("default", s.defaultSource);
  root.insert("interval", int64_t{s.interval});
  toml::table accts;
  for (const auto& a : s.accounts) {
    toml::table t;
    if (a.type == SourceType::CardDav) {
      t.insert("type", "carddav");
      t.insert("url", a.url);
      t.insert("user", a.user);
      // Empty or false settings are left out, since loading reads an absent key the same way.
      if (!a.passwordCommand.empty()) t.insert("password_command", a.passwordCommand);
      if (!a.passwordFile.empty()) t.insert("password_file", a.passwordFile);
      if (a.allowHttp) t.insert("allow_http", true);
    } else {
      t.insert("type", "vdir");
      t.insert("path", a.path);
    }
    accts.insert(a.name, std::move(t));
  }
  root.insert("accounts", std::move(accts));
  std::ostringstream out;
  out << "# Address book accounts (see docs/accounts.md).\n" << root << "\n";
  // Mode 0600 passes the permission check in loadSettings.
  return writeFileAtomically(path, out.str(), 0600);
}

}  // namespace ab::accounts
