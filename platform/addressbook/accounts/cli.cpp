// xkt-accounts: the accounts and sync commands of `xkt` (xkt runs this
// program for `xkt accounts ...` and `xkt sync ...`, so that the sync
// engine never shares a process with a loaded contacts framework).
//
//   accounts add NAME URL --user USER (--password-command CMD | --password-file FILE)
//                [--allow-http] [--default] [--no-check]
//   accounts add NAME --vdir DIR [--default]
//   accounts list | remove NAME | status | default NAME | move-local NAME
//   sync [NAME]
#include "carddav.h"
#include "secret.h"
#include "settings.h"
#include "sync.h"

#include "core/address_book.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

using namespace ab::accounts;

namespace {

// Prints the command forms to stderr and returns 2, so a caller can tell a badly formed command
// from one that was understood but failed, for which fail() returns 1.
int usage() {
  std::fprintf(stderr,
               "usage: xkt accounts add NAME URL --user USER (--password-command CMD | --password-file FILE)\n"
               "                        [--allow-http] [--default] [--no-check]\n"
               "       xkt accounts add NAME --vdir DIR [--default]\n"
               "       xkt accounts list | status | remove NAME | default NAME | move-local NAME\n"
               "       xkt sync [NAME]\n");
  return 2;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "xkt: %s\n", msg.c_str());
  return 1;
}

// Problems found while loading are printed but do not stop the command: the caller gets the
// settings either way and goes on with the accounts they hold.
Settings load(const std::string& file, bool quiet = false) {
  Settings s = loadSettings(file);
  if (!quiet)
    for (const auto& e : s.errors) std::fprintf(stderr, "xkt: %s\n", e.c_str());
  return s;
}

// Works in stages: parse the options, make paths absolute, check the combination, refuse a taken
// name, try the server, mark the existing records, and only then write the settings. A failure at
// any stage returns before saveSettings(), so the account is not added.
int add(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  AccountSettings a;
  a.name = args[0];
  bool makeDefault = false, check = true;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& o = args[i];
    // Takes the argument after the current option and moves i onto it, so the loop does not read
    // it again as an option or URL. It returns false when the option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (o == "--user") {
      if (!value(a.user)) return usage();
    } else if (o == "--password-command") {
      if (!value(a.passwordCommand)) return usage();
    } else if (o == "--password-file") {
      if (!value(a.passwordFile)) return usage();
    } else if (o == "--vdir") {
      if (!value(a.path)) return usage();
      a.type = SourceType::Vdir;
    } else if (o == "--allow-http") {
      a.allowHttp = true;
    } else if (o == "--default") {
      makeDefault = true;
    } else if (o == "--no-check") {
      check = false;
    } else if (o.rfind("--", 0) != 0 && a.url.empty()) {
      a.url = o;
    } else {
      return usage();
    }
  }
  // Paths are kept absolute: every program that opens the book reads them.
  auto absolute = [](std::string& p) {
    // Empty paths stay empty, which the checks below rely on, and a leading "~/" is stored
    // unexpanded. Run in /home/u, "cards" becomes "/home/u/cards"; if getcwd() fails the path
    // stays as typed.
    if (p.empty() || p[0] == '/' || p.rfind("~/", 0) == 0) return;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
  };
  absolute(a.path);
  absolute(a.passwordFile);
  if (a.type == SourceType::Vdir) {
    if (!a.url.empty() || !a.user.empty()) return usage();
    if (a.path.empty()) return usage();
  } else {
    // Comparing the two empty() results demands exactly one password source: the comparison is
    // true, and the command refused, both when neither is given and when both are.
    if (a.url.empty() || a.user.empty() || a.passwordCommand.empty() == a.passwordFile.empty()) return usage();
  }
  std::string file = settingsPath();
  Settings s = load(file);
  if (a.name == kLocalSource || a.name.empty()) return fail("\"" + a.name + "\" cannot be an account name");
  if (s.find(a.name)) return fail("an account named \"" + a.name + "\" exists already");
  if (a.type == SourceType::CardDav && check) {
    // Refuse settings that cannot work: the password must be readable,
    // and the server must show address books.
    std::string password, reason;
    if (!fetchPassword(a, password, reason)) return fail(reason);
    HttpClient http(a.user, password, a.allowHttp);
    // Overwrites this copy of the password once it is no longer needed here. It has to come after
    // the client is constructed, which would otherwise be given zero bytes.
    std::fill(password.begin(), password.end(), '\0');
    std::vector<AddressBookInfo> books;
    if (!discoverAddressBooks(http, a.url, books, reason)) return fail(reason + " (use --no-check to add it anyway)");
    // front() needs discoverAddressBooks() to leave at least one entry whenever it returns true.
    // The discovered URL is only shown; the account keeps the URL as it was typed.
    std::printf("%s: address book %s%s%s\n", a.name.c_str(), books.front().url.c_str(),
                books.front().displayName.empty() ? "" : " ", books.front().displayName.c_str());
  }
  // Records already in the book stay local; those made from now on go to
  // the default source.
  {
    // Marking comes before the account is saved, so an error here leaves the settings file as it
    // was. The block ends the engine's life before the settings are written.
    SyncEngine engine(ab::AddressBook::defaultPath());
    std::string err;
    if (!engine.markLocalRecords(&err)) return fail(err);
  }
  s.accounts.push_back(a);
  if (makeDefault) s.defaultSource = a.name;
  s.errors.clear();
  std::string err = saveSettings(file, s);
  if (!err.empty()) return fail(err);
  std::printf("added %s (%s)%s\n", a.name.c_str(), a.type == SourceType::Vdir ? "vdir" : "carddav",
              makeDefault ? ", the default for new records" : "");
  return 0;
}

std::string when(double t) {
  if (t <= 0) return "never";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Draws a 30-column bar on stderr, going back to the start of the line with a carriage return each
// time and ending the line when done equals total. Fewer than 500 cards, or a stderr that is not a
// terminal, draw nothing; that early return also keeps a total of 0 out of the division. Calls
// must keep done at or below total.
void progressBar(size_t done, size_t total) {
  static bool tty = isatty(2) != 0;
  if (total < 500 || !tty) return;
  int width = 30;
  // With done 250 and total 1000 this is 30 * 250 / 1000 = 7, so seven marks are printed and the
  // remaining 23 columns are padded with spaces.
  int full = static_cast<int>(width * done / total);
  std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu cards", full, "##############################", width - full, "", done,
               total);
  if (done == total) std::fprintf(stderr, "\n");
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string file = settingsPath();
  std::string book = ab::AddressBook::defaultPath();
  if (args[0] == "sync") {
    Settings s = load(file);
    if (args.size() > 2) return usage();
    std::string only = args.size() == 2 ? args[1] : std::string();
    // The name is checked before the empty list, so naming an account when there are none is an
    // error, while a plain sync without accounts prints a hint and returns 0.
    if (!only.empty() && !s.find(only)) return fail("no account named \"" + only + "\"");
    if (s.accounts.empty()) {
      std::printf("no accounts to sync (xkt accounts add ...)\n");
      return 0;
    }
    SyncEngine engine(book);
    int rc = 0;
    // One account's failure does not stop the others. It sets rc to 1, and later successes do not
    // reset it, so the exit code tells whether any account failed.
    for (const auto& a : s.accounts) {
      if (!only.empty() && a.name != only) continue;
      SyncReport r = engine.sync(a, s, progressBar);
      if (r.ok) {
        std::printf("%s: %zu received, %zu removed here, %zu sent, %zu conflicts\n", a.name.c_str(), r.received,
                    r.removedHere, r.sent, r.conflicts);
      } else {
        std::fprintf(stderr, "xkt sync: %s: %s\n", a.name.c_str(), r.error.c_str());
        rc = 1;
      }
    }
    return rc;
  }
  // The size check must stay ahead of the use of args[1] below.
  if (args[0] != "accounts" || args.size() < 2) return usage();
  const std::string& cmd = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (cmd == "add") return add(rest);
  if (cmd == "list") {
    Settings s = load(file);
    std::printf("%s\tlocal\t%s%s\n", kLocalSource, book.c_str(), s.defaultSource == kLocalSource ? "\t(default)" : "");
    for (const auto& a : s.accounts)
      std::printf("%s\t%s\t%s%s\n", a.name.c_str(), a.type == SourceType::Vdir ? "vdir" : "carddav",
                  a.type == SourceType::Vdir ? a.path.c_str() : (a.url + " (user " + a.user + ")").c_str(),
                  s.defaultSource == a.name ? "\t(default)" : "");
    return 0;
  }
  if (cmd == "status") {
    Settings s = load(file);
    SyncEngine engine(book);
    for (const auto& st : engine.status(s)) {
      std::printf("%s\t%s\t%zu records", st.name.c_str(), st.kind.c_str(), st.records);
      // The local source has no remote side, so its row ends after the record count; other rows
      // also get the last sync time, the pending count and the last error or "ok".
      if (st.kind != "local")
        std::printf("\tlast sync %s\t%zu pending\t%s", when(st.lastSync).c_str(), st.pending,
                    st.lastError.empty() ? "ok" : ("error: " + st.lastError).c_str());
      std::printf("\n");
    }
    return 0;
  }
  if (cmd == "remove" && rest.size() == 1) {
    Settings s = load(file);
    const std::string& name = rest[0];
    if (!s.find(name)) return fail("no account named \"" + name + "\"");
    SyncEngine engine(book);
    std::string err;
    // The engine lets go of the account first; a negative result means failure and leaves the
    // settings untouched. Otherwise the result is the number of unsent changes dropped, reported
    // at the end.
    long discarded = engine.forget(name, &err);
    if (discarded < 0) return fail(err);
    std::erase_if(s.accounts, [&](const AccountSettings& a) { return a.name == name; });
    // Without this, the default for new records would still name an account that is no longer in
    // the list.
    if (s.defaultSource == name) s.defaultSource = kLocalSource;
    s.errors.clear();
    err = saveSettings(file, s);
    if (!err.empty()) return fail(err);
    std::printf("removed %s", name.c_str());
    if (discarded > 0) std::printf(" (%ld changes that were not sent are discarded)", discarded);
    std::printf("\n");
    return 0;
  }
  if (cmd == "move-local" && rest.size() == 1) {
    Settings s = load(file);
    if (!s.find(rest[0])) return fail("no account named \"" + rest[0] + "\"");
    SyncEngine engine(book);
    std::string err;
    long moved = engine.moveLocalRecords(rest[0], &err);
    if (moved < 0) return fail(err);
    // The two endings depend on the count: 1 gives "1 local record goes to", while 0 or 2 gives "2
    // local records go to" with the number in place.
    std::printf("%ld local record%s go%s to %s at its next sync\n", moved, moved == 1 ? "" : "s", moved == 1 ? "es" : "",
                rest[0].c_str());
    return 0;
  }
  if (cmd == "default" && rest.size() == 1) {
    Settings s = load(file);
    // The local source is accepted by name because it is not among the accounts that find()
    // searches.
    if (rest[0] != kLocalSource && !s.find(rest[0])) return fail("no account named \"" + rest[0] + "\"");
    s.defaultSource = rest[0];
    s.errors.clear();
    std::string err = saveSettings(file, s);
    if (!err.empty()) return fail(err);
    std::printf("new records go to %s\n", rest[0].c_str());
    return 0;
  }
  // Reached by an unknown command, and also by remove, move-local or default with anything but one
  // argument.
  return usage();
}
