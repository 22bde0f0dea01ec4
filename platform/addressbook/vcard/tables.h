// Names shared by the vCard reader and writer. Private to the vcard library.
#pragma once

#include "core/value.h"

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace ab::vcard_detail {

// A fax number with neither home nor work: a built-in label of the
// item-group dialect that constants.h has no symbol for.
inline constexpr std::string_view kOtherFAXLabel = "_$!<OtherFAX>!$_";

// The parameter that marks the URL line carrying the HomePage property:
// "1" when the line is also an entry of URLs, "ONLY" when it is not.
inline constexpr std::string_view kHomePageParam = "X-ABHOMEPAGE";

// Instant-message services: the value of a service name, IMPP scheme or
// X-SERVICE-TYPE as the service constant (kABInstantMessageService...);
// a name nobody knows is answered as written.
std::string_view imServiceFromName(std::string_view name);
// How an IMPP line spells a service: X-SERVICE-TYPE value and URI scheme.
struct ImppSpelling {
  std::string serviceType;
  std::string_view scheme;
};
ImppSpelling imppSpelling(std::string_view service);

// Social-profile services: the known ones in their constant spelling
// (lower case), others as written.
std::string_view socialServiceFromName(std::string_view name);

// The TYPE values the writer spells a label with on property `vname`
// (TEL has its own; X-ABDATE and X-ABRELATEDNAMES none; others WORK and
// HOME); none for a label that goes into an item group.
struct LabelTypes {
  std::string_view t[3];
  size_t n = 0;
  bool has(std::string_view v) const;
};
LabelTypes labelTypes(std::string_view vname, std::string_view label);

// Conditional kept lines. Where a card spells a value in a form the schema
// holds only in a plainer one (an FN that is not what the name parts give,
// comma lists in N and NICKNAME, extra TYPE values, a post office box or
// extended address), the card's own line is kept with this parameter first:
//   NAME;X-XKT-FOR=<16 hex digits>[;PARAMS]:VALUE
// The digits are the fingerprint of the schema value the line stands for.
// The writer writes the kept line in place of its own while the value still
// has that fingerprint, and drops it once the value has changed.
inline constexpr std::string_view kKeptForParam = "X-XKT-FOR";
inline constexpr size_t kKeptForDigits = 16;
// FNV-1a 64 of the parts (each followed by a 0 byte), as 16 hex digits;
// the second form writes them into `buf` and answers its view.
std::string fingerprint(std::initializer_list<std::string_view> parts);
std::string_view fingerprintInto(std::span<const std::string_view> parts,
                                 char (&buf)[kKeptForDigits]);
// The fingerprint of a multi-value entry of property `name`: its label
// and value (strings; dictionaries key by key).
std::string entryFingerprint(std::string_view name, std::string_view label, const Value& value);
// Appends "NAME;X-XKT-FOR=<fp>" + rest to `out`, rest starting at ';' or
// ':'.
void appendKeptLine(std::string& out, std::string_view name, std::string_view fp,
                    std::string_view rest);
// For a kept line: its property name and fingerprint, and the line without
// the fingerprint parameter; false for an ordinary kept line.
bool splitKeptLine(std::string_view line, std::string_view& name, std::string_view& fp,
                   std::string& plain);
// The same parts as views: `rest` is what follows the fingerprint.
bool parseKeptLine(std::string_view line, std::string_view& name, std::string_view& fp,
                   std::string_view& rest);

// The formatted name the writer gives a person: the organization for a
// company (flags & 7 != 0) that has one; else title, first, middle, last
// and suffix joined by blanks (last name first when flags & 0x38 is 0x10);
// a person without name parts: the organization, else the first e-mail.
struct NameParts {
  std::string_view title, first, middle, last, suffix, organization, firstEmail;
  int64_t flags = 0;
};
std::string formattedName(const NameParts& n);
void appendFormattedName(const NameParts& n, std::string& out);

}  // namespace ab::vcard_detail
