// The framework's string constants: symbol name and value, one fixed value
// per symbol. The values of property names and labels are those other
// programs write into vCard files and exchange, so labels round-trip.
#pragma once

#include "value.h"

#include <string_view>

namespace ab {

// Gives the address book one fixed spelling for each property name, label and dictionary key, and
// the default schemas built on them. kStringConstants pairs exported symbols with their text,
// while the prop, label and key namespaces give the same text to C++ code by name. The schema
// tables take their names from prop, so a changed prop constant reaches them by itself, but
// kStringConstants has its own literals and must be edited to match. Everything is constexpr data
// over string literals, so the views stay valid for the whole run and no initialisation order
// matters.
struct ConstantDef {
  // Unique within kStringConstants, unlike the value. Entries are filled by position and both
  // fields have the same type, so swapping the two fields would still compile and silently
  // exchange symbols and values.
  std::string_view symbol;
  // Several symbols may share one value, so a value can't be mapped back to a single symbol:
  // kABEmailWorkLabel, kABPhoneWorkLabel and kABWorkLabel all hold "_$!<Work>!$_".
  std::string_view value;
};

// Every exported string constant of the framework.
inline constexpr ConstantDef kStringConstants[] = {
    {"ABAddressBookErrorDomain", "ABAddressBookErrorDomain"},
    {"ABMultiValueIdentifiersErrorKey", "ABMultiValueIdentifiersErrorKey"},
    {"kABUIDProperty", "UID"},
    {"kABCreationDateProperty", "Creation"},
    {"kABModificationDateProperty", "Modification"},
    {"kABFirstNameProperty", "First"},
    {"kABLastNameProperty", "Last"},
    {"kABFirstNamePhoneticProperty", "FirstPhonetic"},
    {"kABLastNamePhoneticProperty", "LastPhonetic"},
    {"kABNicknameProperty", "Nickname"},
    {"kABMaidenNameProperty", "MaidenName"},
    {"kABBirthdayProperty", "Birthday"},
    {"kABBirthdayComponentsProperty", "BirthdayComponents"},
    {"kABOrganizationProperty", "Organization"},
    {"kABJobTitleProperty", "JobTitle"},
    {"kABHomePageProperty", "HomePage"},
    {"kABURLsProperty", "URLs"},
    {"kABHomePageLabel", "_$!<HomePage>!$_"},
    {"kABCalendarURIsProperty", "calendarURIs"},
    {"kABEmailProperty", "Email"},
    {"kABEmailWorkLabel", "_$!<Work>!$_"},
    {"kABEmailHomeLabel", "_$!<Home>!$_"},
    {"kABEmailMobileMeLabel", "_$!<MobileMe>!$_"},
    {"kABAddressProperty", "Address"},
    {"kABAddressStreetKey", "Street"},
    {"kABAddressCityKey", "City"},
    {"kABAddressStateKey", "State"},
    {"kABAddressZIPKey", "ZIP"},
    {"kABAddressCountryKey", "Country"},
    {"kABAddressCountryCodeKey", "CountryCode"},
    {"kABAddressHomeLabel", "_$!<Home>!$_"},
    {"kABAddressWorkLabel", "_$!<Work>!$_"},
    {"kABOtherDatesProperty", "ABDate"},
    {"kABOtherDateComponentsProperty", "ABDateComponents"},
    {"kABAnniversaryLabel", "_$!<Anniversary>!$_"},
    {"kABRelatedNamesProperty", "ABRelatedNames"},
    {"kABFatherLabel", "_$!<Father>!$_"},
    {"kABMotherLabel", "_$!<Mother>!$_"},
    {"kABParentLabel", "_$!<Parent>!$_"},
    {"kABBrotherLabel", "_$!<Brother>!$_"},
    {"kABSisterLabel", "_$!<Sister>!$_"},
    {"kABChildLabel", "_$!<Child>!$_"},
    {"kABFriendLabel", "_$!<Friend>!$_"},
    {"kABSpouseLabel", "_$!<Spouse>!$_"},
    {"kABPartnerLabel", "_$!<Partner>!$_"},
    {"kABAssistantLabel", "_$!<Assistant>!$_"},
    {"kABManagerLabel", "_$!<Manager>!$_"},
    {"kABDepartmentProperty", "ABDepartment"},
    {"kABPersonFlags", "ABPersonFlags"},
    {"kABPhoneProperty", "Phone"},
    {"kABPhoneWorkLabel", "_$!<Work>!$_"},
    {"kABPhoneHomeLabel", "_$!<Home>!$_"},
    {"kABPhoneiPhoneLabel", "iPhone"},
    {"kABPhoneMobileLabel", "_$!<Mobile>!$_"},
    {"kABPhoneMainLabel", "_$!<Main>!$_"},
    {"kABPhoneHomeFAXLabel", "_$!<HomeFAX>!$_"},
    {"kABPhoneWorkFAXLabel", "_$!<WorkFAX>!$_"},
    {"kABPhonePagerLabel", "_$!<Pager>!$_"},
    {"kABAIMInstantProperty", "AIMInstant"},
    {"kABAIMWorkLabel", "_$!<Work>!$_"},
    {"kABAIMHomeLabel", "_$!<Home>!$_"},
    {"kABAIMMobileMeLabel", "_$!<MobileMe>!$_"},
    {"kABJabberInstantProperty", "JabberInstant"},
    {"kABJabberWorkLabel", "_$!<Work>!$_"},
    {"kABJabberHomeLabel", "_$!<Home>!$_"},
    {"kABMSNInstantProperty", "MSNInstant"},
    {"kABMSNWorkLabel", "_$!<Work>!$_"},
    {"kABMSNHomeLabel", "_$!<Home>!$_"},
    {"kABYahooInstantProperty", "YahooInstant"},
    {"kABYahooWorkLabel", "_$!<Work>!$_"},
    {"kABYahooHomeLabel", "_$!<Home>!$_"},
    {"kABICQInstantProperty", "ICQInstant"},
    {"kABICQWorkLabel", "_$!<Work>!$_"},
    {"kABICQHomeLabel", "_$!<Home>!$_"},
    {"kABInstantMessageProperty", "InstantMessage"},
    {"kABInstantMessageUsernameKey", "username"},
    {"kABInstantMessageServiceKey", "service"},
    {"kABInstantMessageServiceAIM", "AIMInstant"},
    {"kABInstantMessageServiceFacebook", "FacebookInstant"},
    {"kABInstantMessageServiceGaduGadu", "GaduGaduInstant"},
    {"kABInstantMessageServiceGoogleTalk", "GoogleTalkInstant"},
    {"kABInstantMessageServiceICQ", "ICQInstant"},
    {"kABInstantMessageServiceJabber", "JabberInstant"},
    {"kABInstantMessageServiceMSN", "MSNInstant"},
    {"kABInstantMessageServiceQQ", "QQInstant"},
    {"kABInstantMessageServiceSkype", "SkypeInstant"},
    {"kABInstantMessageServiceYahoo", "YahooInstant"},
    {"kABSocialProfileProperty", "socialProfile"},
    {"kABSocialProfileURLKey", "url"},
    {"kABSocialProfileUsernameKey", "username"},
    {"kABSocialProfileUserIdentifierKey", "identifier"},
    {"kABSocialProfileServiceKey", "service"},
    {"kABSocialProfileServiceTwitter", "twitter"},
    {"kABSocialProfileServiceFacebook", "facebook"},
    {"kABSocialProfileServiceLinkedIn", "linkedin"},
    {"kABSocialProfileServiceFlickr", "flickr"},
    {"kABSocialProfileServiceMySpace", "myspace"},
    {"kABSocialProfileServiceSinaWeibo", "sinaweibo"},
    {"kABNoteProperty", "Note"},
    {"kABMiddleNameProperty", "Middle"},
    {"kABMiddleNamePhoneticProperty", "MiddlePhonetic"},
    {"kABTitleProperty", "Title"},
    {"kABSuffixProperty", "Suffix"},
    {"kABGroupNameProperty", "GroupName"},
    {"kABWorkLabel", "_$!<Work>!$_"},
    {"kABHomeLabel", "_$!<Home>!$_"},
    {"kABOtherLabel", "_$!<Other>!$_"},
    {"kABMobileMeLabel", "_$!<MobileMe>!$_"},
    {"kABDatabaseChangedNotification", "ABDatabaseChangedNotification"},
    {"kABDatabaseChangedExternallyNotification", "ABDatabaseChangedExternallyNotification"},
    {"kABInsertedRecords", "ABInsertedRecords"},
    {"kABUpdatedRecords", "ABUpdatedRecords"},
    {"kABDeletedRecords", "ABDeletedRecords"},
};

// Property names, for code that works on the value model directly.
namespace prop {
// These strings are data as well as names: a saved blob holds each property under its name, and
// codec::findProperty looks it up by name. Changing the text here would stop look-ups from
// matching what is already stored. UID, Creation and Modification are the three names that the
// person and group schemas have in common, and both mark them read-only.
inline constexpr std::string_view UID = "UID";
inline constexpr std::string_view Creation = "Creation";
inline constexpr std::string_view Modification = "Modification";
inline constexpr std::string_view First = "First";
inline constexpr std::string_view Last = "Last";
// The phonetic forms are properties of their own, not attributes of First, Last and Middle, so
// setting or removing a name leaves its phonetic form as it was unless the caller handles both.
inline constexpr std::string_view FirstPhonetic = "FirstPhonetic";
inline constexpr std::string_view LastPhonetic = "LastPhonetic";
inline constexpr std::string_view Middle = "Middle";
inline constexpr std::string_view MiddlePhonetic = "MiddlePhonetic";
inline constexpr std::string_view Nickname = "Nickname";
inline constexpr std::string_view MaidenName = "MaidenName";
// Distinct from JobTitle below: both are single strings in the person schema, and neither stands
// in for the other.
inline constexpr std::string_view Title = "Title";
inline constexpr std::string_view Suffix = "Suffix";
// The birthday has two properties of different types: this one is a date, BirthdayComponents is
// date components. Code that changes one has to consider the other, since the schema lists them as
// independent entries.
inline constexpr std::string_view Birthday = "Birthday";
inline constexpr std::string_view BirthdayComponents = "BirthdayComponents";
inline constexpr std::string_view Organization = "Organization";
// The text carries an "AB" prefix that the constant's name lacks, so a literal "Department" would
// not match. OtherDates, OtherDateComponents, RelatedNames and PersonFlags differ from their text
// in the same way.
inline constexpr std::string_view Department = "ABDepartment";
inline constexpr std::string_view JobTitle = "JobTitle";
// A single string, whereas URLs is a multi-value of strings. The label of the same name has other
// text, "_$!<HomePage>!$_", so prop::HomePage and label::HomePage never compare equal.
inline constexpr std::string_view HomePage = "HomePage";
inline constexpr std::string_view URLs = "URLs";
// Starts with a lower-case letter, as socialProfile does. string_view comparison is
// case-sensitive, so "CalendarURIs" would be a different property.
inline constexpr std::string_view CalendarURIs = "calendarURIs";
inline constexpr std::string_view Email = "Email";
inline constexpr std::string_view Address = "Address";
inline constexpr std::string_view Phone = "Phone";
// Multi-valued, unlike Birthday. Like the birthday it comes in two forms, dates here and date
// components in the next constant, under separate names.
inline constexpr std::string_view OtherDates = "ABDate";
inline constexpr std::string_view OtherDateComponents = "ABDateComponents";
inline constexpr std::string_view RelatedNames = "ABRelatedNames";
// The one property in the person schema with an integer type.
inline constexpr std::string_view PersonFlags = "ABPersonFlags";
// The text of these five per-service properties is also used as a service value in
// kStringConstants: "AIMInstant" is the value of both kABAIMInstantProperty and
// kABInstantMessageServiceAIM. The string alone therefore doesn't tell a property name from a
// service.
inline constexpr std::string_view AIMInstant = "AIMInstant";
inline constexpr std::string_view JabberInstant = "JabberInstant";
inline constexpr std::string_view MSNInstant = "MSNInstant";
inline constexpr std::string_view YahooInstant = "YahooInstant";
inline constexpr std::string_view ICQInstant = "ICQInstant";
// Here each entry is a dictionary, with keys such as key::IMUsername and key::IMService, whereas
// the per-service properties above hold plain strings. Services such as Skype or QQ have a service
// value but no property of their own.
inline constexpr std::string_view InstantMessage = "InstantMessage";
inline constexpr std::string_view SocialProfile = "socialProfile";
inline constexpr std::string_view Note = "Note";
// Appears in the group schema only; the person schema has no entry for it.
inline constexpr std::string_view GroupName = "GroupName";
}  // namespace prop

namespace label {
// The "_$!<" and ">!$_" around the word are part of the stored value, so comparing with plain
// "Work" fails: the label is 12 characters, 4 of them the word. One constant serves every kind of
// property, as the separate work symbols for email, address, phone and the instant-message
// services all have this text.
inline constexpr std::string_view Work = "_$!<Work>!$_";
inline constexpr std::string_view Home = "_$!<Home>!$_";
inline constexpr std::string_view Other = "_$!<Other>!$_";
// Not to be confused with Mobile below, whose text is "_$!<Mobile>!$_"; only a comparison of the
// whole string, not of a prefix of the word, tells them apart reliably.
inline constexpr std::string_view MobileMe = "_$!<MobileMe>!$_";
inline constexpr std::string_view HomePage = "_$!<HomePage>!$_";
inline constexpr std::string_view Anniversary = "_$!<Anniversary>!$_";
inline constexpr std::string_view Mobile = "_$!<Mobile>!$_";
inline constexpr std::string_view Main = "_$!<Main>!$_";
inline constexpr std::string_view HomeFAX = "_$!<HomeFAX>!$_";
inline constexpr std::string_view WorkFAX = "_$!<WorkFAX>!$_";
inline constexpr std::string_view Pager = "_$!<Pager>!$_";
// The one label here without the "_$!<" and ">!$_" wrapper. Code that strips the wrapper, or
// recognises built-in labels by it, has to allow for this one.
inline constexpr std::string_view iPhone = "iPhone";
inline constexpr std::string_view Father = "_$!<Father>!$_";
inline constexpr std::string_view Mother = "_$!<Mother>!$_";
inline constexpr std::string_view Parent = "_$!<Parent>!$_";
inline constexpr std::string_view Brother = "_$!<Brother>!$_";
inline constexpr std::string_view Sister = "_$!<Sister>!$_";
inline constexpr std::string_view Child = "_$!<Child>!$_";
inline constexpr std::string_view Friend = "_$!<Friend>!$_";
inline constexpr std::string_view Spouse = "_$!<Spouse>!$_";
inline constexpr std::string_view Partner = "_$!<Partner>!$_";
inline constexpr std::string_view Assistant = "_$!<Assistant>!$_";
inline constexpr std::string_view Manager = "_$!<Manager>!$_";
}  // namespace label

namespace key {
// Keys are unwrapped plain words, unlike most labels, and their case matters: the address keys
// start with a capital, while the instant-message and social-profile keys below are lower case.
inline constexpr std::string_view Street = "Street";
inline constexpr std::string_view City = "City";
inline constexpr std::string_view State = "State";
inline constexpr std::string_view ZIP = "ZIP";
inline constexpr std::string_view Country = "Country";
inline constexpr std::string_view CountryCode = "CountryCode";
// Same text as SocialUsername, just as IMService equals SocialService. A key therefore doesn't
// show which kind of dictionary it came from; the property holding the dictionary does.
inline constexpr std::string_view IMUsername = "username";
inline constexpr std::string_view IMService = "service";
// Lower-case "url" is a key inside a social-profile dictionary, unrelated to the "URLs" property.
inline constexpr std::string_view SocialURL = "url";
inline constexpr std::string_view SocialUsername = "username";
inline constexpr std::string_view SocialUserIdentifier = "identifier";
inline constexpr std::string_view SocialService = "service";
}  // namespace key

// One row of a default schema. Rows are filled by position as name, type, read-only, so a new
// field belongs at the end unless every row is changed with it.
struct SchemaEntry {
  std::string_view name;
  // One of the k...Property type constants. The kMulti... ones mark properties that hold a
  // multi-value: Phone is kMultiStringProperty and Address kMultiDictionaryProperty, while Note is
  // a single kStringProperty.
  int32_t type;
  // True for UID, Creation and Modification in both schemas, and false for every other row.
  bool readOnly;
};

// The default person schema, in the order `properties` lists it.
inline constexpr SchemaEntry kPersonSchema[] = {
    {prop::UID, kStringProperty, true},
    {prop::Creation, kDateProperty, true},
    {prop::Modification, kDateProperty, true},
    {prop::First, kStringProperty, false},
    {prop::Last, kStringProperty, false},
    {prop::FirstPhonetic, kStringProperty, false},
    {prop::LastPhonetic, kStringProperty, false},
    {prop::Middle, kStringProperty, false},
    {prop::MiddlePhonetic, kStringProperty, false},
    {prop::Nickname, kStringProperty, false},
    {prop::MaidenName, kStringProperty, false},
    {prop::Title, kStringProperty, false},
    {prop::Suffix, kStringProperty, false},
    {prop::Birthday, kDateProperty, false},
    {prop::BirthdayComponents, kDateComponentsProperty, false},
    {prop::Organization, kStringProperty, false},
    {prop::Department, kStringProperty, false},
    {prop::JobTitle, kStringProperty, false},
    {prop::HomePage, kStringProperty, false},
    {prop::URLs, kMultiStringProperty, false},
    {prop::CalendarURIs, kMultiStringProperty, false},
    {prop::Email, kMultiStringProperty, false},
    {prop::Address, kMultiDictionaryProperty, false},
    {prop::Phone, kMultiStringProperty, false},
    {prop::OtherDates, kMultiDateProperty, false},
    {prop::OtherDateComponents, kMultiDateComponentsProperty, false},
    {prop::RelatedNames, kMultiStringProperty, false},
    {prop::PersonFlags, kIntegerProperty, false},
    {prop::AIMInstant, kMultiStringProperty, false},
    {prop::JabberInstant, kMultiStringProperty, false},
    {prop::MSNInstant, kMultiStringProperty, false},
    {prop::YahooInstant, kMultiStringProperty, false},
    {prop::ICQInstant, kMultiStringProperty, false},
    {prop::InstantMessage, kMultiDictionaryProperty, false},
    {prop::SocialProfile, kMultiDictionaryProperty, false},
    {prop::Note, kStringProperty, false},
};

// The default group schema.
inline constexpr SchemaEntry kGroupSchema[] = {
    {prop::UID, kStringProperty, true},
    {prop::Creation, kDateProperty, true},
    {prop::Modification, kDateProperty, true},
    {prop::GroupName, kStringProperty, false},
};

}  // namespace ab
