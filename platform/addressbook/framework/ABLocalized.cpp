// Localised names of property and label constants, in English, German and
// French.
#include <AddressBook/AddressBook.h>
#include <Foundation/NSString.h>

#include "locale.h"

#include <string_view>

namespace {

// Translates the constant naming a property, label, dictionary key or service into a display name
// in the user's language. ABLocalizedPropertyOrLabel scans a fixed table of these rows for an
// exact match on the constant, then picks the column by language code, with English for languages
// that have no column. Text that is not in the table comes back unchanged, so labels typed by a
// user can be passed in too.
struct Names {
  std::string_view value;  // the constant's value
  // The views point at string literals, which live as long as the program. Their sizes count
  // bytes, not letters: "mère" in UTF-8 has size 5.
  std::string_view en, de, fr;
};

// Each row is filled in the order value, en, de, fr. A row with a string too few would still
// compile and leave its last name empty. Values have to be unique, because the scan stops at the
// first match. Property and label constants with similar names are separate rows: "HomePage" gives
// "Home Page", while "_$!<HomePage>!$_" gives "home page".
constexpr Names kNames[] = {
    // Properties
    {"UID", "Unique ID", "Eindeutige ID", "Identifiant unique"},
    {"Creation", "Creation Date", "Erstellungsdatum", "Date de création"},
    {"Modification", "Modification Date", "Änderungsdatum", "Date de modification"},
    {"First", "First", "Vorname", "Prénom"},
    {"Last", "Last", "Nachname", "Nom"},
    {"FirstPhonetic", "Phonetic First Name", "Vorname (phonetisch)", "Prénom phonétique"},
    {"LastPhonetic", "Phonetic Last Name", "Nachname (phonetisch)", "Nom phonétique"},
    {"Middle", "Middle", "Zweiter Vorname", "Deuxième prénom"},
    {"MiddlePhonetic", "Phonetic Middle Name", "Zweiter Vorname (phonetisch)",
     "Deuxième prénom phonétique"},
    {"Nickname", "Nickname", "Spitzname", "Surnom"},
    {"MaidenName", "Maiden Name", "Geburtsname", "Nom de jeune fille"},
    {"Title", "Title", "Titel", "Titre"},
    {"Suffix", "Suffix", "Namenszusatz", "Suffixe"},
    {"Birthday", "Birthday", "Geburtstag", "Date de naissance"},
    {"BirthdayComponents", "Birthday", "Geburtstag", "Date de naissance"},
    {"Organization", "Company", "Firma", "Société"},
    {"ABDepartment", "Department", "Abteilung", "Service"},
    {"JobTitle", "Job Title", "Position", "Fonction"},
    {"HomePage", "Home Page", "Homepage", "Page d’accueil"},
    {"URLs", "URL", "URL", "URL"},
    {"calendarURIs", "Calendar", "Kalender", "Calendrier"},
    {"Email", "Email", "E-Mail", "E-mail"},
    {"Address", "Address", "Adresse", "Adresse"},
    {"Phone", "Phone", "Telefon", "Téléphone"},
    {"ABDate", "Date", "Datum", "Date"},
    {"ABDateComponents", "Date", "Datum", "Date"},
    {"ABRelatedNames", "Related Name", "Verwandter Name", "Nom associé"},
    {"ABPersonFlags", "Flags", "Markierungen", "Indicateurs"},
    {"AIMInstant", "AIM", "AIM", "AIM"},
    {"JabberInstant", "Jabber", "Jabber", "Jabber"},
    {"MSNInstant", "MSN Messenger", "MSN Messenger", "MSN Messenger"},
    {"YahooInstant", "Yahoo!", "Yahoo!", "Yahoo!"},
    {"ICQInstant", "ICQ", "ICQ", "ICQ"},
    {"InstantMessage", "Instant Message", "Chat", "Messagerie instantanée"},
    {"socialProfile", "Profile", "Profil", "Profil"},
    {"Note", "Note", "Notiz", "Note"},
    {"GroupName", "Group Name", "Gruppenname", "Nom du groupe"},
    // Labels
    {"_$!<Work>!$_", "work", "Arbeit", "travail"},
    {"_$!<Home>!$_", "home", "privat", "domicile"},
    {"_$!<Other>!$_", "other", "andere", "autre"},
    {"_$!<MobileMe>!$_", "MobileMe", "MobileMe", "MobileMe"},
    {"_$!<HomePage>!$_", "home page", "Homepage", "page d’accueil"},
    {"_$!<Anniversary>!$_", "anniversary", "Jahrestag", "anniversaire"},
    {"_$!<Mobile>!$_", "mobile", "Mobil", "portable"},
    {"iPhone", "iPhone", "iPhone", "iPhone"},
    {"_$!<Main>!$_", "main", "Hauptnummer", "principal"},
    {"_$!<HomeFAX>!$_", "home fax", "Fax privat", "fax domicile"},
    {"_$!<WorkFAX>!$_", "work fax", "Fax Arbeit", "fax travail"},
    {"_$!<Pager>!$_", "pager", "Pager", "bip"},
    {"_$!<Father>!$_", "father", "Vater", "père"},
    {"_$!<Mother>!$_", "mother", "Mutter", "mère"},
    {"_$!<Parent>!$_", "parent", "Elternteil", "parent"},
    {"_$!<Brother>!$_", "brother", "Bruder", "frère"},
    {"_$!<Sister>!$_", "sister", "Schwester", "sœur"},
    {"_$!<Child>!$_", "child", "Kind", "enfant"},
    {"_$!<Friend>!$_", "friend", "Freund", "ami"},
    {"_$!<Spouse>!$_", "spouse", "Ehepartner", "conjoint"},
    {"_$!<Partner>!$_", "partner", "Partner", "partenaire"},
    {"_$!<Assistant>!$_", "assistant", "Assistent", "assistant"},
    {"_$!<Manager>!$_", "manager", "Vorgesetzter", "supérieur"},
    // Dictionary keys
    {"Street", "Street", "Straße", "Rue"},
    {"City", "City", "Ort", "Ville"},
    {"State", "State", "Bundesland", "Région"},
    {"ZIP", "ZIP", "PLZ", "Code postal"},
    {"Country", "Country", "Land", "Pays"},
    {"CountryCode", "Country Code", "Ländercode", "Code pays"},
    {"username", "User Name", "Benutzername", "Nom d’utilisateur"},
    {"service", "Service", "Dienst", "Service"},
    {"url", "URL", "URL", "URL"},
    {"identifier", "User ID", "Benutzer-ID", "Identifiant"},
    // Services
    {"FacebookInstant", "Facebook", "Facebook", "Facebook"},
    {"GaduGaduInstant", "Gadu-Gadu", "Gadu-Gadu", "Gadu-Gadu"},
    {"GoogleTalkInstant", "Google Talk", "Google Talk", "Google Talk"},
    {"QQInstant", "QQ", "QQ", "QQ"},
    {"SkypeInstant", "Skype", "Skype", "Skype"},
    {"twitter", "Twitter", "Twitter", "Twitter"},
    {"facebook", "Facebook", "Facebook", "Facebook"},
    {"linkedin", "LinkedIn", "LinkedIn", "LinkedIn"},
    {"flickr", "Flickr", "Flickr", "Flickr"},
    {"myspace", "MySpace", "MySpace", "MySpace"},
    {"sinaweibo", "Sina Weibo", "Sina Weibo", "Sina Weibo"},
};

}  // namespace

// Has C linkage, so it is called as a plain function. The argument is matched by content, so any
// string with the same text as the constant will do.
extern "C" NSString* ABLocalizedPropertyOrLabel(NSString* propertyOrLabel) {
  if (propertyOrLabel == nullptr) return nullptr;
  std::string text = propertyOrLabel->stdString();
  std::string lang = abfw::localeLanguage();
  for (const auto& n : kNames) {
    // The whole string must match, including case and the marks around built-in labels. A label
    // that is just "Work" finds no row and is returned as it stands, while "_$!<Work>!$_" becomes
    // "work", "Arbeit" or "travail".
    if (n.value != text) continue;
    // Only the bare codes "de" and "fr" select their columns; a code such as "es", or an empty
    // one, gives English. For "_$!<Mobile>!$_" the result is "Mobil" with "de", "portable" with
    // "fr" and "mobile" otherwise.
    std::string_view name = lang == "de" ? n.de : lang == "fr" ? n.fr : n.en;
    // The length is passed along because a string_view does not promise a terminating zero.
    return NSString::constantString_(name.data(), name.size());
  }
  // This is the caller's own object, neither copied nor retained here.
  return propertyOrLabel;
}
