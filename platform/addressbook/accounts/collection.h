// A remote collection of cards a source syncs with: a CardDAV address book
// or a vdir folder. Hrefs name cards within it; ETags are opaque (CardDAV
// ETags keep their quotes).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ab::accounts {

struct RemoteItem {
  std::string href;
  std::string etag;
};

struct FetchedCard {
  std::string href;
  std::string etag;
  std::string data;
  bool missing = false;  // 404: gone since it was listed
};

struct Delta {
  bool full = false;                  // `changed` lists every card there is
  std::vector<RemoteItem> changed;    // new or changed (or, when full, all) whose text did not come
  std::vector<std::string> removed;   // hrefs gone (incremental only)
  std::optional<std::string> token;   // the new sync token, if the server has them
  // Cards that came with the answer, text and all (see everything); they
  // are listed here only, not in `changed` too. An href may come twice:
  // the last counts.
  std::vector<FetchedCard> cards;
  // The cards came without a sync token although the source has them: the
  // next sync lists the ETags and gets one (see everything).
  bool tokenDue = false;
};

enum class Outcome { Ok, Conflict, InvalidToken, Failed };

struct WriteResult {
  Outcome outcome = Outcome::Failed;
  std::string etag;   // the new ETag when the server told it
  std::string error;  // Failed: the reason
  bool refused = false;  // Failed because the source refused this card (others may pass)
};

class Collection {
 public:
  virtual ~Collection() = default;
  // What changed since `token` ("" or nullopt: everything, full listing).
  // InvalidToken when the server no longer knows the token.
  virtual Outcome changes(const std::optional<std::string>& token, Delta& out, std::string& error) = 0;
  // Every card there is, for the first sync of a collection: a full
  // Delta, with the cards' texts in Delta::cards where the source can send
  // them at once (the rest listed in Delta::changed, to fetch). A source
  // that answers that fastest without a token leaves Delta::token unset
  // and sets Delta::tokenDue. By default: the full listing of changes().
  virtual Outcome everything(Delta& out, std::string& error) { return changes(std::nullopt, out, error); }
  // The cards at these hrefs (in bounded batches); missing ones marked.
  virtual bool fetch(const std::vector<std::string>& hrefs, std::vector<FetchedCard>& out,
                     std::string& error) = 0;
  // Writes a card: new when `ifMatch` is empty (fails with Conflict when
  // something is there), else only over that version (Conflict when it
  // changed).
  virtual WriteResult put(const std::string& href, const std::string& data, const std::string& ifMatch) = 0;
  // Deletes a card if it is still that version; a card already gone is Ok.
  virtual WriteResult remove(const std::string& href, const std::string& ifMatch) = 0;
  // The href of a new card with this UID.
  virtual std::string hrefFor(const std::string& cardUid) = 0;
  // Requests sent (CardDAV), for the status line and benchmarks.
  virtual long requests() const { return 0; }
  // Seconds spent waiting for the source's answers (CardDAV), so that a
  // sync's own time can be told from the server's.
  virtual double waitedSeconds() const { return 0; }
  // Where it is (the address book's URL, the folder), kept with the sync
  // state so the next sync skips discovery.
  virtual std::string location() const = 0;
};

}  // namespace ab::accounts
