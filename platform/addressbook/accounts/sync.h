// The sync engine: brings one source (a CardDAV address book or a vdir
// folder) and the local store to the same cards, offline first.
//
// Model: the local SQLite store is the only database the framework reads;
// each synced record has a row in sync_records (source, href, ETag, the
// card's UID, the card as last synced, which is the merge base, and the
// record's modification date at that time). A record whose modification
// date differs from the synced one, or that is marked dirty, has changes to
// send; a row whose record is gone is a deletion to send. Records without a
// row belong to the local store; those added after the first sync go to
// the default source.
//
// One sync: ask the collection what changed (network), fetch those cards
// (network), apply them in one save (one transaction, with the sync state);
// then send the local changes (network) and record the outcome in one more
// save. No network I/O happens inside a transaction, and a failure on the
// network leaves the book as it was before that step (the next sync starts
// again from the stored state).
#pragma once

#include "collection.h"
#include "settings.h"

#include "core/address_book.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ab::accounts {

struct SourceStatus {
  std::string name;
  std::string kind;     // "local", "carddav", "vdir"
  double lastSync = 0;  // Unix time; 0: never
  size_t records = 0;
  size_t pending = 0;   // changes not yet sent
  std::string lastError;
};

struct SyncReport {
  bool ok = false;
  std::string error;      // when not ok: one line, never a password
  size_t received = 0;    // cards added or changed here
  size_t removedHere = 0;
  size_t sent = 0;        // cards written or deleted on the source
  size_t conflicts = 0;
  long requests = 0;
  double waitedSeconds = 0;  // of the sync's time, spent waiting for the source
  // A first sync that brought the cards without a sync token: the next
  // sync (due at once) lists the ETags and gets the token.
  bool tokenDue = false;
};

// (done, total) while cards are fetched.
using Progress = std::function<void(size_t done, size_t total)>;

class SyncEngine {
 public:
  explicit SyncEngine(std::string bookPath);
  ~SyncEngine();

  // Syncs one account. One sync at a time per engine (callers serialise).
  SyncReport sync(const AccountSettings& account, const Settings& settings, const Progress& progress = {});

  // Marks where the local store's records end: records added after it go to
  // the default source. `xkt accounts add` calls it; the first sync does
  // it when nothing did. False and *error when the book cannot be written.
  bool markLocalRecords(std::string* error);

  // A line per source (the local store first, then the accounts in the
  // order of the settings).
  std::vector<SourceStatus> status(const Settings& settings);

  // Forgets an account: its records leave the book and its sync state is
  // dropped. Answers how many unsent changes were discarded, or -1 and
  // *error.
  long forget(const std::string& name, std::string* error);

  // The collection used for an account, made from the settings and the
  // location found by an earlier sync ("" for none: CardDAV discovers it).
  // Tests replace it.
  using CollectionFactory = std::function<std::unique_ptr<Collection>(
      const AccountSettings&, const std::string& knownLocation, std::string& error)>;
  CollectionFactory makeCollection;
  static std::unique_ptr<Collection> defaultCollection(const AccountSettings& account,
                                                       const std::string& knownLocation, std::string& error);

  // Gives every record that belongs to no account (the local store's) to
  // the account `name`: they are sent at its next sync, as new cards.
  // Answers how many, or -1 and *error.
  long moveLocalRecords(const std::string& name, std::string* error);

  // Recent sync log lines of a source (conflicts, refused cards), newest
  // last.
  std::vector<std::string> log(const std::string& source, size_t max = 50);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ab::accounts
