// A vdir folder as a Collection: one .vcf file per card, the file name is
// the href, the ETag is "<mtime>;<inode>" (mtime in seconds with nine
// decimals, as vdirsyncer makes it). Writes go to a temporary file in the
// folder that is then renamed (or linked, for a new card, so an existing
// file is never replaced); a file that changed since it was read is a
// conflict. Files that do not end in .vcf, hidden and temporary files are
// never read, written or removed.
#pragma once

#include "collection.h"

#include <string>

namespace ab::accounts {

class VdirCollection : public Collection {
 public:
  explicit VdirCollection(std::string folder);
  Outcome changes(const std::optional<std::string>& token, Delta& out, std::string& error) override;
  bool fetch(const std::vector<std::string>& hrefs, std::vector<FetchedCard>& out, std::string& error) override;
  WriteResult put(const std::string& href, const std::string& data, const std::string& ifMatch) override;
  WriteResult remove(const std::string& href, const std::string& ifMatch) override;
  std::string hrefFor(const std::string& cardUid) override;
  std::string location() const override { return folder_; }

  // The ETag of a file; "" when it does not exist.
  static std::string etagOf(const std::string& path);
  // For tests: called after the new file is written and before it replaces
  // the old one.
  std::function<void(const std::string& path)> beforeReplaceForTesting;

 private:
  std::string folder_;
};

}  // namespace ab::accounts
