// vCard reading and writing on the contacts store's value model.
//
// Reading accepts vCard 2.1, 3.0 and 4.0 as real programs write them:
// CRLF, LF, CR and CR CR LF line ends; folding (also inside parameter lists
// and across UTF-8 sequences); 3.0/4.0 escapes and the 2.1 rules (only \;
// \\ \: \, are escapes, a trailing backslash continues the value);
// quoted-printable with soft line breaks and CHARSET (any charset ICU
// knows; 8-bit text without a valid charset is read as windows-1252, text
// labelled UTF-8 and 4.0 text as UTF-8 with U+FFFD for each broken byte;
// a NUL becomes U+FFFD, as no vCard text holds it);
// base64 (also 2.1 blocks ending at a blank line) and data: URIs; TYPE
// parameters in every spelling (TYPE=A,B, repeated type=, bare 2.1 tokens,
// quoted lists) and RFC 6868 caret escapes; item groups with X-ABLabel and
// X-ABADR; a UTF-8 byte order mark and UTF-16 files with or without one.
// Broken input never fails hard: whatever cannot be understood is skipped.
// The functions keep no shared state and may run on several threads.
//
// Writing produces vCard 3.0 (or 4.0, see writeVCard) with CRLF line ends,
// folded at 75 octets (never inside a UTF-8 sequence), in the dialect
// address book programs commonly exchange (TYPE parameters for standard
// labels, itemN groups with X-ABLabel for the others, type=pref for the
// primary value). docs/vcard.md says what is kept where.
//
// Property mapping (vCard -> property of kPersonSchema, label):
//   N            Last;First;Middle;Title;Suffix (3.0/4.0 comma lists joined
//                by blanks; the list form is a conditional kept line)
//   FN           First (person) or GroupName (group) when N holds no name;
//                an FN that is not the one the name gives is a conditional
//                kept line, written while the name stays the same
//   NICKNAME -> Nickname (a comma list, and several lines, joined by ", ";
//   the list form kept), X-MAIDENNAME -> MaidenName, TITLE -> JobTitle,
//   X-PHONETIC-FIRST/MIDDLE/LAST-NAME -> FirstPhonetic/MiddlePhonetic/
//   LastPhonetic (2.1 SOUND;X-IRMC-N: LastPhonetic;FirstPhonetic)
//   ORG          Organization;Department (further units joined by ", ")
//   NOTE         Note (several NOTE lines joined by newlines)
//   BDAY         Birthday, a Date at 12:00 UTC of the day (written back as
//                that UTC day in every zone); a date without a
//                year (--MMDD, year 1604, X-APPLE-OMIT-YEAR) gives Birthday
//                in 1604 and BirthdayComponents with year 0
//   EMAIL        Email       TEL -> Phone       ADR -> Address
//   URL          URLs; the HomePage property is the URL line marked
//                X-ABHOMEPAGE=1 (also an entry of URLs) or X-ABHOMEPAGE=ONLY
//                (not an entry), else the first labelled _$!<HomePage>!$_;
//                the writer marks the first URLs entry equal to HomePage or
//                adds an ONLY line
//   CALURI       calendarURIs
//   X-ABDATE, ANNIVERSARY, X-ANNIVERSARY, X-EVOLUTION-/X-MS-ANNIVERSARY
//                ABDate (Date at noon UTC; ABDateComponents mirrors the
//                list when one of the dates has no year)
//   X-ABRELATEDNAMES, RELATED, X-SPOUSE, X-MANAGER, X-ASSISTANT (also the
//                X-EVOLUTION- and X-MS- forms) -> ABRelatedNames
//   X-AIM, X-JABBER, X-MSN, X-YAHOO (X-YAHOO-ID), X-ICQ -> AIMInstant,
//                JabberInstant, MSNInstant, YahooInstant, ICQInstant
//   IMPP, X-GTALK, X-GOOGLE-TALK, X-SKYPE, X-SKYPE-USERNAME, X-QQ,
//                X-GADUGADU, X-MS-IMADDRESS, X-KADDRESSBOOK-X-IMADDRESS ->
//                InstantMessage {username, service}
//   X-SOCIALPROFILE, SOCIALPROFILE -> socialProfile {url, username,
//                identifier, service}
//   X-ABShowAs:COMPANY, KIND:org -> ABPersonFlags 1; X-ABPERSONFLAGS:<n>
//                carries the whole flags value (name ordering included)
//   PHOTO        VCardPerson::image (first embedded picture; a value that
//                is no base64 is refused and dropped)
//   UID          VCardPerson::uid; X-ABUID (or a UID of the record-id form
//                "<UUID>:ABPerson") -> UID property
//   REV -> Modification, X-ABCREATED -> Creation
//   KIND:group, X-ADDRESSBOOKSERVER-KIND:group -> isGroup; MEMBER,
//                X-ADDRESSBOOKSERVER-MEMBER -> memberUIDs ("urn:uuid:" cut)
//   VERSION, PRODID and a second N are not kept; every other property
//   (LABEL, CATEGORIES, ROLE, GEO, KEY, PHOTO by URL, a second ORG, TITLE or
//   BDAY, ...) is an ExtraLine: the line unfolded, without its group prefix
//   when the group held nothing else, as valid 3.0 (2.1 lines re-encoded:
//   no quoted-printable or CHARSET, UTF-8 text, parameters as NAME=value
//   with all TYPE values in one TYPE=, base64 as ENCODING=b). The writer
//   writes extras back after the mapped lines, numbering its own item
//   groups around the groups the extras use; it writes no N, FN, PRODID or
//   PROFILE extra, and a BDAY, UID, REV, KIND, GENDER or ANNIVERSARY extra
//   only where the card has none yet.
//   Conditional kept lines (tables.h) hold what the schema holds only in
//   a plainer form: FN, the list forms of N and NICKNAME, and the whole
//   line of an EMAIL, TEL or ADR entry with TYPE values or parameters its
//   label does not give, or with a post office box or extended address.
//
// Labels: an X-ABLabel of the property's item group wins (kept verbatim,
// "_$!<...>!$_" markers included, also when empty); otherwise the TYPE
// values: TEL iphone -> iPhone, fax+home -> HomeFAX, fax+work -> WorkFAX,
// fax -> "_$!<OtherFAX>!$_", cell/mobile -> Mobile, pager -> Pager, main ->
// Main; for every property work/business -> Work, home/personal -> Home,
// other -> Other; then the first TYPE value that is not pref, internet,
// voice, x400, postal, parcel, dom or intl, as written; else Other.
// ANNIVERSARY and its X- forms label Anniversary, X-SPOUSE Spouse, etc.
// TYPE=pref, bare PREF or PREF=n marks the primary value (lowest n first).
//
// Address entries are dictionaries with the keys Street, City, State, ZIP,
// Country and CountryCode (from X-ABADR), each only when not empty; the
// post office box and extended address are joined to the street with
// newlines (street, extended, box), and kept apart in the entry's
// conditional kept line. Instant-message dictionaries hold
// username then service; social profiles url, username, identifier,
// service; each key only when not empty.
//
// Round trip: writeVCard then readVCard gives back every property of
// kPersonSchema (entries keep label, value, order and primary index; their
// identifiers are provisional ones, see makeProvisionalIdentifier in
// core/ids.h, which the store turns into UUIDs when the value is set on a
// record), with these limits: Birthday components
// and other-date components are written only where they say "no year";
// dates are written as days (the UTC day of a date at noon UTC, the local
// day of any other) and Creation/Modification to whole seconds;
// dictionary keys outside the ones above and empty values are not written.
#pragma once

#include "core/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ab {

struct VCardPerson {
  // Values keyed by the property names of constants.h, typed as the person
  // (or group) schema says.
  Properties props;
  // Content lines the schema has no place for, written back as they are.
  std::vector<ExtraLine> extras;
  // A group card (KIND:group or X-ADDRESSBOOKSERVER-KIND:group); its name is
  // props[GroupName].
  bool isGroup = false;
  // The members of a group card, as the cards' UIDs.
  std::vector<std::string> memberUIDs;
  // The card's UID line, if any. The writer writes this, or the UID
  // property when this is empty (a UID that only repeats X-ABUID reads
  // back as the UID property alone).
  std::string uid;
  // The person's picture: the bytes of the first embedded PHOTO.
  std::optional<Data> image;
};

// The first card of `bytes`; nullopt when the data holds no
// BEGIN:VCARD ... END:VCARD block with at least one property. A group card
// is answered too, with isGroup set.
std::optional<VCardPerson> readVCard(std::string_view bytes);

// Every card of `bytes` (a whole .vcf file), in file order, in time linear
// in its size (cards that hold nothing skipped; a 2.1 card nested in an
// AGENT property is part of its parent, not a card of its own).
// Both are readCard / readCards (card.h) and VCard::toPerson: a program
// that only reads the cards' fields takes the VCards themselves.
std::vector<VCardPerson> readAllVCards(std::string_view bytes);

enum class VCardVersion { v3_0, v4_0 };

// The card as vCard 3.0 (the default) or 4.0 (RFC 6350). Both write the
// same values and kept lines; 4.0 spells them its way: PREF=1 for the
// primary entry, KIND:group with MEMBER:urn:uuid:... for a group and
// KIND:org for a company, days as YYYYMMDD and --MMDD, the picture and
// base64 kept lines as data: URIs, a kept LABEL as the LABEL parameter of
// the address of the same TYPE; the properties 4.0 removed (AGENT, CLASS,
// LABEL, MAILER, NAME, SORT-STRING) are not written.
std::string writeVCard(const VCardPerson& person, VCardVersion version = VCardVersion::v3_0);

}  // namespace ab
