// The framework's string constants: immortal strings exported as data
// symbols with C linkage under their plain names, so that a plug-in can
// link them (weakly) or look them up with dlsym /
// CFBundleGetDataPointerForName. Each holds one fixed value for the life of
// the process; the values are set when the framework is loaded.
#pragma once

#include <objc/objc.h>

// A forward declaration is enough for declaring pointers; code that calls methods on these strings
// must include the Foundation string header itself.
class NSString;

extern "C" {
// Each constant is a pointer variable, so dlsym answers the address of that variable, and a caller
// must read through it once to get the NSString. The extern on every line keeps these as
// declarations, with the definitions elsewhere. This one is the domain makeError puts on every
// error it builds, so an error code has to be read together with it.
XKT_EXPORT extern NSString* const ABAddressBookErrorDomain;
XKT_EXPORT extern NSString* const ABMultiValueIdentifiersErrorKey;
// The string recordForUniqueId looks up. Ids can end in ":ABPerson" or ":ABGroup", which is why
// the vCard import tries a member's id bare first and then with each suffix.
XKT_EXPORT extern NSString* const kABUIDProperty;
XKT_EXPORT extern NSString* const kABCreationDateProperty;
XKT_EXPORT extern NSString* const kABModificationDateProperty;
XKT_EXPORT extern NSString* const kABFirstNameProperty;
XKT_EXPORT extern NSString* const kABLastNameProperty;
XKT_EXPORT extern NSString* const kABFirstNamePhoneticProperty;
XKT_EXPORT extern NSString* const kABLastNamePhoneticProperty;
XKT_EXPORT extern NSString* const kABNicknameProperty;
XKT_EXPORT extern NSString* const kABMaidenNameProperty;
// The birthday has two forms, a date here and date components in the next property.
XKT_EXPORT extern NSString* const kABBirthdayProperty;
XKT_EXPORT extern NSString* const kABBirthdayComponentsProperty;
XKT_EXPORT extern NSString* const kABOrganizationProperty;
XKT_EXPORT extern NSString* const kABJobTitleProperty;
// A single home page; the property after it is a multi-value, in which kABHomePageLabel marks the
// entry for the home page.
XKT_EXPORT extern NSString* const kABHomePageProperty;
XKT_EXPORT extern NSString* const kABURLsProperty;
XKT_EXPORT extern NSString* const kABHomePageLabel;
XKT_EXPORT extern NSString* const kABCalendarURIsProperty;
XKT_EXPORT extern NSString* const kABEmailProperty;
// Labels such as this one are not property names: they tag one entry inside a multi-value, and
// several entries may carry the same label.
XKT_EXPORT extern NSString* const kABEmailWorkLabel;
XKT_EXPORT extern NSString* const kABEmailHomeLabel;
XKT_EXPORT extern NSString* const kABEmailMobileMeLabel;
// A multi-value whose entries are dictionaries. The keys that follow index one such entry, the
// same kind of dictionary formattedAddressFromDictionary takes.
XKT_EXPORT extern NSString* const kABAddressProperty;
XKT_EXPORT extern NSString* const kABAddressStreetKey;
XKT_EXPORT extern NSString* const kABAddressCityKey;
XKT_EXPORT extern NSString* const kABAddressStateKey;
XKT_EXPORT extern NSString* const kABAddressZIPKey;
XKT_EXPORT extern NSString* const kABAddressCountryKey;
// Chooses the layout of a formatted address. Without it the user's default country code decides,
// so under "de_DE.UTF-8" an address with no code is laid out as "de".
XKT_EXPORT extern NSString* const kABAddressCountryCodeKey;
XKT_EXPORT extern NSString* const kABAddressHomeLabel;
XKT_EXPORT extern NSString* const kABAddressWorkLabel;
XKT_EXPORT extern NSString* const kABOtherDatesProperty;
XKT_EXPORT extern NSString* const kABOtherDateComponentsProperty;
XKT_EXPORT extern NSString* const kABAnniversaryLabel;
XKT_EXPORT extern NSString* const kABRelatedNamesProperty;
XKT_EXPORT extern NSString* const kABFatherLabel;
XKT_EXPORT extern NSString* const kABMotherLabel;
XKT_EXPORT extern NSString* const kABParentLabel;
XKT_EXPORT extern NSString* const kABBrotherLabel;
XKT_EXPORT extern NSString* const kABSisterLabel;
XKT_EXPORT extern NSString* const kABChildLabel;
XKT_EXPORT extern NSString* const kABFriendLabel;
XKT_EXPORT extern NSString* const kABSpouseLabel;
XKT_EXPORT extern NSString* const kABPartnerLabel;
XKT_EXPORT extern NSString* const kABAssistantLabel;
XKT_EXPORT extern NSString* const kABManagerLabel;
XKT_EXPORT extern NSString* const kABDepartmentProperty;
// An integer of combined flags, so changing one means reading the value and keeping the other
// bits. The vCard import sets the company flag in it for a card that names only an organization.
XKT_EXPORT extern NSString* const kABPersonFlags;
XKT_EXPORT extern NSString* const kABPhoneProperty;
XKT_EXPORT extern NSString* const kABPhoneWorkLabel;
XKT_EXPORT extern NSString* const kABPhoneHomeLabel;
XKT_EXPORT extern NSString* const kABPhoneiPhoneLabel;
XKT_EXPORT extern NSString* const kABPhoneMobileLabel;
XKT_EXPORT extern NSString* const kABPhoneMainLabel;
XKT_EXPORT extern NSString* const kABPhoneHomeFAXLabel;
XKT_EXPORT extern NSString* const kABPhoneWorkFAXLabel;
XKT_EXPORT extern NSString* const kABPhonePagerLabel;
// In this older family the service is fixed by the property itself, one multi-value per service,
// each with its own labels.
XKT_EXPORT extern NSString* const kABAIMInstantProperty;
XKT_EXPORT extern NSString* const kABAIMWorkLabel;
XKT_EXPORT extern NSString* const kABAIMHomeLabel;
XKT_EXPORT extern NSString* const kABAIMMobileMeLabel;
XKT_EXPORT extern NSString* const kABJabberInstantProperty;
XKT_EXPORT extern NSString* const kABJabberWorkLabel;
XKT_EXPORT extern NSString* const kABJabberHomeLabel;
XKT_EXPORT extern NSString* const kABMSNInstantProperty;
XKT_EXPORT extern NSString* const kABMSNWorkLabel;
XKT_EXPORT extern NSString* const kABMSNHomeLabel;
XKT_EXPORT extern NSString* const kABYahooInstantProperty;
XKT_EXPORT extern NSString* const kABYahooWorkLabel;
XKT_EXPORT extern NSString* const kABYahooHomeLabel;
XKT_EXPORT extern NSString* const kABICQInstantProperty;
XKT_EXPORT extern NSString* const kABICQWorkLabel;
XKT_EXPORT extern NSString* const kABICQHomeLabel;
// Here one multi-value covers every service: each entry is a dictionary that names its service
// under kABInstantMessageServiceKey.
XKT_EXPORT extern NSString* const kABInstantMessageProperty;
XKT_EXPORT extern NSString* const kABInstantMessageUsernameKey;
XKT_EXPORT extern NSString* const kABInstantMessageServiceKey;
// The service constants are values for the service key, not keys or labels.
XKT_EXPORT extern NSString* const kABInstantMessageServiceAIM;
XKT_EXPORT extern NSString* const kABInstantMessageServiceFacebook;
XKT_EXPORT extern NSString* const kABInstantMessageServiceGaduGadu;
XKT_EXPORT extern NSString* const kABInstantMessageServiceGoogleTalk;
XKT_EXPORT extern NSString* const kABInstantMessageServiceICQ;
XKT_EXPORT extern NSString* const kABInstantMessageServiceJabber;
XKT_EXPORT extern NSString* const kABInstantMessageServiceMSN;
XKT_EXPORT extern NSString* const kABInstantMessageServiceQQ;
XKT_EXPORT extern NSString* const kABInstantMessageServiceSkype;
XKT_EXPORT extern NSString* const kABInstantMessageServiceYahoo;
// Built like the instant message property, with dictionary entries, but with its own keys and
// service values; the two sets should not be mixed.
XKT_EXPORT extern NSString* const kABSocialProfileProperty;
XKT_EXPORT extern NSString* const kABSocialProfileURLKey;
XKT_EXPORT extern NSString* const kABSocialProfileUsernameKey;
XKT_EXPORT extern NSString* const kABSocialProfileUserIdentifierKey;
XKT_EXPORT extern NSString* const kABSocialProfileServiceKey;
XKT_EXPORT extern NSString* const kABSocialProfileServiceTwitter;
XKT_EXPORT extern NSString* const kABSocialProfileServiceFacebook;
XKT_EXPORT extern NSString* const kABSocialProfileServiceLinkedIn;
XKT_EXPORT extern NSString* const kABSocialProfileServiceFlickr;
XKT_EXPORT extern NSString* const kABSocialProfileServiceMySpace;
XKT_EXPORT extern NSString* const kABSocialProfileServiceSinaWeibo;
XKT_EXPORT extern NSString* const kABNoteProperty;
XKT_EXPORT extern NSString* const kABMiddleNameProperty;
XKT_EXPORT extern NSString* const kABMiddleNamePhoneticProperty;
XKT_EXPORT extern NSString* const kABTitleProperty;
XKT_EXPORT extern NSString* const kABSuffixProperty;
// A property of groups, not persons. It is the one value the vCard import copies from a group card
// as a property; the card's kept lines go in as extras.
XKT_EXPORT extern NSString* const kABGroupNameProperty;
XKT_EXPORT extern NSString* const kABWorkLabel;
XKT_EXPORT extern NSString* const kABHomeLabel;
XKT_EXPORT extern NSString* const kABOtherLabel;
XKT_EXPORT extern NSString* const kABMobileMeLabel;
// Observers run on the saving thread while save has not yet returned, so a slow observer delays
// the caller of save.
XKT_EXPORT extern NSString* const kABDatabaseChangedNotification;
XKT_EXPORT extern NSString* const kABDatabaseChangedExternallyNotification;
// These three are user info keys. A key without ids is absent, so a lookup gives nil and not an
// empty array.
XKT_EXPORT extern NSString* const kABInsertedRecords;
XKT_EXPORT extern NSString* const kABUpdatedRecords;
XKT_EXPORT extern NSString* const kABDeletedRecords;
}  // extern "C"
