// The exported string constants. Each symbol is an immortal string made
// when the library is loaded, with the value the store uses for it.
//
// Built twice: into the framework, and with XKT_AB_REDUCED_CONSTANTS into a
// constants-only test bundle that lacks a few of the newer constants, as an
// older system does.
//
// An executable that links a constant directly gets a copy of the variable
// (a copy relocation) that the library's own references then use; a look-up
// by name in the library (dlsym, CFBundleGetDataPointerForName) still finds
// the library's variable. So each value is stored twice: through the
// exported symbol (the copy, when there is one) and through a hidden alias
// of the library's own variable. This file does not include ABGlobals.h,
// where the variables are declared const for their users.
#include <Foundation/NSString.h>

#include "../core/constants.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

NSString* constant(std::string_view symbol) {
  for (const auto& c : ab::kStringConstants)
    if (c.symbol == symbol) return NSString::constantString_(c.value.data(), c.value.size());
  std::fprintf(stderr, "AddressBook: no value for constant %.*s\n", static_cast<int>(symbol.size()),
               symbol.data());
  std::abort();
}

}  // namespace

#define XKT_AB_CONSTANT(name)                                                            \
  XKT_EXPORT NSString* name = nullptr;                                                   \
  extern NSString* xkt_own_##name __attribute__((alias(#name), visibility("hidden")));  \
  static const bool xkt_init_##name [[maybe_unused]] = [] {                              \
    NSString* value = constant(#name);                                                   \
    name = value;                                                                        \
    xkt_own_##name = value;                                                              \
    return true;                                                                         \
  }();

extern "C" {
XKT_AB_CONSTANT(ABAddressBookErrorDomain)
XKT_AB_CONSTANT(ABMultiValueIdentifiersErrorKey)
XKT_AB_CONSTANT(kABUIDProperty)
XKT_AB_CONSTANT(kABCreationDateProperty)
XKT_AB_CONSTANT(kABModificationDateProperty)
XKT_AB_CONSTANT(kABFirstNameProperty)
XKT_AB_CONSTANT(kABLastNameProperty)
XKT_AB_CONSTANT(kABFirstNamePhoneticProperty)
XKT_AB_CONSTANT(kABLastNamePhoneticProperty)
XKT_AB_CONSTANT(kABNicknameProperty)
XKT_AB_CONSTANT(kABMaidenNameProperty)
XKT_AB_CONSTANT(kABBirthdayProperty)
XKT_AB_CONSTANT(kABBirthdayComponentsProperty)
XKT_AB_CONSTANT(kABOrganizationProperty)
XKT_AB_CONSTANT(kABJobTitleProperty)
XKT_AB_CONSTANT(kABHomePageProperty)
XKT_AB_CONSTANT(kABURLsProperty)
XKT_AB_CONSTANT(kABHomePageLabel)
XKT_AB_CONSTANT(kABCalendarURIsProperty)
XKT_AB_CONSTANT(kABEmailProperty)
XKT_AB_CONSTANT(kABEmailWorkLabel)
XKT_AB_CONSTANT(kABEmailHomeLabel)
XKT_AB_CONSTANT(kABEmailMobileMeLabel)
XKT_AB_CONSTANT(kABAddressProperty)
XKT_AB_CONSTANT(kABAddressStreetKey)
XKT_AB_CONSTANT(kABAddressCityKey)
XKT_AB_CONSTANT(kABAddressStateKey)
XKT_AB_CONSTANT(kABAddressZIPKey)
XKT_AB_CONSTANT(kABAddressCountryKey)
XKT_AB_CONSTANT(kABAddressCountryCodeKey)
XKT_AB_CONSTANT(kABAddressHomeLabel)
XKT_AB_CONSTANT(kABAddressWorkLabel)
XKT_AB_CONSTANT(kABOtherDatesProperty)
XKT_AB_CONSTANT(kABOtherDateComponentsProperty)
XKT_AB_CONSTANT(kABAnniversaryLabel)
XKT_AB_CONSTANT(kABRelatedNamesProperty)
XKT_AB_CONSTANT(kABFatherLabel)
XKT_AB_CONSTANT(kABMotherLabel)
XKT_AB_CONSTANT(kABParentLabel)
XKT_AB_CONSTANT(kABBrotherLabel)
XKT_AB_CONSTANT(kABSisterLabel)
XKT_AB_CONSTANT(kABChildLabel)
XKT_AB_CONSTANT(kABFriendLabel)
XKT_AB_CONSTANT(kABSpouseLabel)
XKT_AB_CONSTANT(kABPartnerLabel)
XKT_AB_CONSTANT(kABAssistantLabel)
XKT_AB_CONSTANT(kABManagerLabel)
XKT_AB_CONSTANT(kABDepartmentProperty)
XKT_AB_CONSTANT(kABPersonFlags)
XKT_AB_CONSTANT(kABPhoneProperty)
XKT_AB_CONSTANT(kABPhoneWorkLabel)
XKT_AB_CONSTANT(kABPhoneHomeLabel)
XKT_AB_CONSTANT(kABPhoneiPhoneLabel)
XKT_AB_CONSTANT(kABPhoneMobileLabel)
XKT_AB_CONSTANT(kABPhoneMainLabel)
XKT_AB_CONSTANT(kABPhoneHomeFAXLabel)
XKT_AB_CONSTANT(kABPhoneWorkFAXLabel)
XKT_AB_CONSTANT(kABPhonePagerLabel)
XKT_AB_CONSTANT(kABAIMInstantProperty)
XKT_AB_CONSTANT(kABAIMWorkLabel)
XKT_AB_CONSTANT(kABAIMHomeLabel)
#ifndef XKT_AB_REDUCED_CONSTANTS
XKT_AB_CONSTANT(kABAIMMobileMeLabel)
#endif
XKT_AB_CONSTANT(kABJabberInstantProperty)
XKT_AB_CONSTANT(kABJabberWorkLabel)
XKT_AB_CONSTANT(kABJabberHomeLabel)
XKT_AB_CONSTANT(kABMSNInstantProperty)
XKT_AB_CONSTANT(kABMSNWorkLabel)
XKT_AB_CONSTANT(kABMSNHomeLabel)
XKT_AB_CONSTANT(kABYahooInstantProperty)
XKT_AB_CONSTANT(kABYahooWorkLabel)
XKT_AB_CONSTANT(kABYahooHomeLabel)
XKT_AB_CONSTANT(kABICQInstantProperty)
XKT_AB_CONSTANT(kABICQWorkLabel)
XKT_AB_CONSTANT(kABICQHomeLabel)
XKT_AB_CONSTANT(kABInstantMessageProperty)
XKT_AB_CONSTANT(kABInstantMessageUsernameKey)
XKT_AB_CONSTANT(kABInstantMessageServiceKey)
XKT_AB_CONSTANT(kABInstantMessageServiceAIM)
XKT_AB_CONSTANT(kABInstantMessageServiceFacebook)
#ifndef XKT_AB_REDUCED_CONSTANTS
XKT_AB_CONSTANT(kABInstantMessageServiceGaduGadu)
#endif
XKT_AB_CONSTANT(kABInstantMessageServiceGoogleTalk)
XKT_AB_CONSTANT(kABInstantMessageServiceICQ)
XKT_AB_CONSTANT(kABInstantMessageServiceJabber)
XKT_AB_CONSTANT(kABInstantMessageServiceMSN)
#ifndef XKT_AB_REDUCED_CONSTANTS
XKT_AB_CONSTANT(kABInstantMessageServiceQQ)
#endif
XKT_AB_CONSTANT(kABInstantMessageServiceSkype)
XKT_AB_CONSTANT(kABInstantMessageServiceYahoo)
XKT_AB_CONSTANT(kABSocialProfileProperty)
XKT_AB_CONSTANT(kABSocialProfileURLKey)
XKT_AB_CONSTANT(kABSocialProfileUsernameKey)
XKT_AB_CONSTANT(kABSocialProfileUserIdentifierKey)
XKT_AB_CONSTANT(kABSocialProfileServiceKey)
XKT_AB_CONSTANT(kABSocialProfileServiceTwitter)
XKT_AB_CONSTANT(kABSocialProfileServiceFacebook)
XKT_AB_CONSTANT(kABSocialProfileServiceLinkedIn)
XKT_AB_CONSTANT(kABSocialProfileServiceFlickr)
XKT_AB_CONSTANT(kABSocialProfileServiceMySpace)
#ifndef XKT_AB_REDUCED_CONSTANTS
XKT_AB_CONSTANT(kABSocialProfileServiceSinaWeibo)
#endif
XKT_AB_CONSTANT(kABNoteProperty)
XKT_AB_CONSTANT(kABMiddleNameProperty)
XKT_AB_CONSTANT(kABMiddleNamePhoneticProperty)
XKT_AB_CONSTANT(kABTitleProperty)
XKT_AB_CONSTANT(kABSuffixProperty)
XKT_AB_CONSTANT(kABGroupNameProperty)
XKT_AB_CONSTANT(kABWorkLabel)
XKT_AB_CONSTANT(kABHomeLabel)
XKT_AB_CONSTANT(kABOtherLabel)
#ifndef XKT_AB_REDUCED_CONSTANTS
XKT_AB_CONSTANT(kABMobileMeLabel)
#endif
XKT_AB_CONSTANT(kABDatabaseChangedNotification)
XKT_AB_CONSTANT(kABDatabaseChangedExternallyNotification)
XKT_AB_CONSTANT(kABInsertedRecords)
XKT_AB_CONSTANT(kABUpdatedRecords)
XKT_AB_CONSTANT(kABDeletedRecords)
}  // extern "C"
