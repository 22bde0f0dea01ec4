// The benchmark corpus: cards of the shared generator, read into the store's
// value model, and the query terms the generator wrote beside them.
#pragma once

#include "core/value.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace benchstore {

struct Card {
  ab::Properties props;  // person schema properties (no UID/Creation/Modification)
  std::vector<ab::ExtraLine> extras;
  std::optional<ab::Data> image;
};

// Finds ../shared (or XKT_SHARED_DIR); empty when absent.
std::string sharedDir();

// The corpus file of n cards (made with the shared generator when missing,
// kept in the temp folder for later runs); empty on failure with *why set.
std::string ensureCorpus(size_t n, std::string* why);

// The Q_... terms of <corpus>.terms.
std::map<std::string, std::string> readTerms(const std::string& corpus);

// Every card of the file, with the vCard reader when it is built, else with
// a reader for the generator's regular output. *reader names the one used.
std::vector<Card> readCards(const std::string& corpus, const char** reader);

}  // namespace benchstore
