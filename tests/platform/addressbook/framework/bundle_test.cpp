// The bundle's exported constants (full and reduced builds), the localised
// names, the user's defaults and address formatting, and selectors the
// platform profile withdraws.
#include "support.h"

#include <CoreFoundation/CFBundle.h>
#include <cstring>
#include <dlfcn.h>

using namespace abtest;

namespace {

// The tests mostly run tables of cases through one loop, streaming the case into the failure text
// so that a broken row can be told from its neighbours. Bundle builds are compared through
// probe(), which starts a child process and returns what it printed, while the other tests call
// the linked classes directly or by selector name. Locale tests steer the code through environment
// variables, which belong to the whole process, so each of them sets what it needs before a call
// and unsets LC_ALL at its end.
class Bundle : public BookTest {};

TEST_F(Bundle, ConstantsAreDataSymbolsOfTheFullBundle) {
  // RTLD_NOW resolves undefined symbols during the load, so a gap in the bundle shows up here with
  // the loader's message and not at some later call.
  void* h = ::dlopen(XKT_AB_FULL_BUNDLE, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(h, nullptr) << ::dlerror();
  struct {
    const char* symbol;
    // The constant as this test program itself is linked against it, kept beside the symbol name
    // so that both routes can be compared.
    NSString* linked;
    const char* value;
  } cases[] = {
      {"kABFirstNameProperty", kABFirstNameProperty, "First"},
      {"kABEmailWorkLabel", kABEmailWorkLabel, "_$!<Work>!$_"},
      {"kABSocialProfileServiceSinaWeibo", kABSocialProfileServiceSinaWeibo, "sinaweibo"},
      {"kABMobileMeLabel", kABMobileMeLabel, "_$!<MobileMe>!$_"},
      {"kABInstantMessageServiceQQ", kABInstantMessageServiceQQ, "QQInstant"},
      {"ABAddressBookErrorDomain", ABAddressBookErrorDomain, "ABAddressBookErrorDomain"},
      {"kABDatabaseChangedExternallyNotification", kABDatabaseChangedExternallyNotification,
       "ABDatabaseChangedExternallyNotification"},
  };
  for (const auto& c : cases) {
    // dlsym gives the address of the variable, not of the string, so the result is a pointer to an
    // NSString pointer and needs one dereference.
    auto* slot = static_cast<NSString* const*>(::dlsym(h, c.symbol));
    ASSERT_NE(slot, nullptr) << c.symbol;
    // This compares pointers, not text: the symbol found by name must lead to the very object the
    // linked constant refers to.
    EXPECT_EQ(*slot, c.linked) << c.symbol;
    ASSERT_NE(*slot, nullptr) << c.symbol;
    EXPECT_EQ((*slot)->stdString(), c.value) << c.symbol;
    EXPECT_EQ((*slot)->retainCount(), NSUIntegerMax) << c.symbol << " is immortal";
  }
  // The same through CFBundle, as the plug-in looks them up.
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8*>(XKT_AB_FULL_BUNDLE), std::strlen(XKT_AB_FULL_BUNDLE), false);
  // The macro names the binary that dlopen took, but CFBundleCreate wants the folder around it, so
  // the last path component is cut off.
  CFURLRef folder = CFURLCreateCopyDeletingLastPathComponent(nullptr, url);
  CFBundleRef bundle = CFBundleCreate(nullptr, folder);
  ASSERT_NE(bundle, nullptr);
  // Like dlsym, this returns the address of the variable, hence the same double pointer.
  auto* slot = static_cast<NSString* const*>(CFBundleGetDataPointerForName(bundle, CFSTR("kABMobileMeLabel")));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, kABMobileMeLabel);
  // The three references come from Create functions and are owned here. The slot comes from a Get
  // function and is not released.
  CFRelease(bundle);
  CFRelease(folder);
  CFRelease(url);
  ::dlclose(h);
}

// What a plug-in finds when it loads a bundle by path and looks constants
// up by name, in a process of its own for each bundle.
std::string probe(const std::string& folder, const std::vector<std::string>& names) {
  // The command passes through a shell. The quotes keep a folder with spaces as one argument,
  // while the names go in bare and so must be plain words.
  std::string cmd = std::string(XKT_AB_PROBE) + " '" + folder + "'";
  for (const auto& n : names) cmd += " " + n;
  std::string out;
  // If the child cannot be started, the result stays empty, which matches none of the expected
  // texts, not even "no bundle".
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // A line longer than 255 characters arrives in several pieces, and appending them joins it
    // again.
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  // The exit status is not looked at, so the printed text alone decides.
  return out;
}

TEST_F(Bundle, TheReducedAndEmptyFoldersForTests) {
  // The first and last names exist in both builds and the three between them only in the full one.
  // The probe prints in argument order, so this order fixes the expected texts.
  const std::vector<std::string> names = {"kABEmailProperty", "kABSocialProfileServiceSinaWeibo",
                                          "kABMobileMeLabel", "kABInstantMessageServiceQQ",
                                          "kABSocialProfileProperty"};
  std::string full = XKT_AB_FULL_BUNDLE;
  // Keeps everything before the last slash, turning the path of the binary into the folder the
  // probe expects.
  full = full.substr(0, full.rfind('/'));
  EXPECT_EQ(probe(full, names),
            "kABEmailProperty=Email\nkABSocialProfileServiceSinaWeibo=sinaweibo\n"
            "kABMobileMeLabel=_$!<MobileMe>!$_\nkABInstantMessageServiceQQ=QQInstant\n"
            "kABSocialProfileProperty=socialProfile\n");
  // A missing symbol does not end the probe's loop: the last name is still found after three
  // misses.
  EXPECT_EQ(probe(XKT_AB_REDUCED_BUNDLE, names),
            "kABEmailProperty=Email\nkABSocialProfileServiceSinaWeibo missing\n"
            "kABMobileMeLabel missing\nkABInstantMessageServiceQQ missing\n"
            "kABSocialProfileProperty=socialProfile\n");
  std::string empty = XKT_AB_EMPTY_FOLDER;
  // Shows that the parent folder is really there, so "no bundle" below comes from its lack of a
  // framework and not from a wrong path.
  EXPECT_TRUE(fileExists(empty));
  EXPECT_EQ(probe(empty + "/AddressBook.framework", names), "no bundle\n");
}

TEST_F(Bundle, LocalisedNamesFollowTheLocale) {
  struct {
    const char* locale;
    NSString* constant;
    const char* expected;
  } cases[] = {
      {"en_US.UTF-8", kABEmailProperty, "Email"},
      {"en_US.UTF-8", kABPhoneMobileLabel, "mobile"},
      {"de_DE.UTF-8", kABFirstNameProperty, "Vorname"},
      {"de_DE.UTF-8", kABAddressHomeLabel, "privat"},
      {"fr_FR.UTF-8", kABLastNameProperty, "Nom"},
      {"fr_FR", kABMotherLabel, "mère"},
      {"C", kABJobTitleProperty, "Job Title"},
  };
  for (const auto& c : cases) {
    ::setenv("LC_ALL", c.locale, 1);
    // The locale changes between calls within one process, so a lookup that kept the first
    // language it saw would fail at the German rows.
    EXPECT_EQ(text(ABLocalizedPropertyOrLabel(c.constant)), c.expected) << c.locale;
  }
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  // Text that is no known constant comes back unchanged even in a German locale, and null gives
  // null.
  EXPECT_EQ(text(ABLocalizedPropertyOrLabel(S("Something else"))), "Something else");
  EXPECT_EQ(ABLocalizedPropertyOrLabel(nullptr), nullptr);
  // Every property and label constant has a name of its own in each language.
  std::vector<NSString*> all;
  for (NSArray* props : {ABPerson::properties(), ABGroup::properties()})
    for (id p : *props) all.push_back(static_cast<NSString*>(p));
  for (NSString* label :
       {kABHomePageLabel, kABEmailWorkLabel, kABEmailHomeLabel, kABEmailMobileMeLabel, kABAddressHomeLabel,
        kABAddressWorkLabel, kABAnniversaryLabel, kABFatherLabel, kABMotherLabel, kABParentLabel,
        kABBrotherLabel, kABSisterLabel, kABChildLabel, kABFriendLabel, kABSpouseLabel, kABPartnerLabel,
        kABAssistantLabel, kABManagerLabel, kABPhoneWorkLabel, kABPhoneHomeLabel, kABPhoneMobileLabel,
        kABPhoneMainLabel, kABPhoneHomeFAXLabel, kABPhoneWorkFAXLabel, kABPhonePagerLabel, kABAIMWorkLabel,
        kABAIMHomeLabel, kABAIMMobileMeLabel, kABJabberWorkLabel, kABJabberHomeLabel, kABMSNWorkLabel,
        kABMSNHomeLabel, kABYahooWorkLabel, kABYahooHomeLabel, kABICQWorkLabel, kABICQHomeLabel,
        kABWorkLabel, kABHomeLabel, kABOtherLabel, kABMobileMeLabel})
    all.push_back(label);
  for (const char* locale : {"en_US.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
    ::setenv("LC_ALL", locale, 1);
    for (NSString* c : all) {
      NSString* name = ABLocalizedPropertyOrLabel(c);
      ASSERT_NE(name, nullptr);
      EXPECT_GT(name->length(), 0u) << c->stdString();
      // "_$!<" opens raw label constants such as "_$!<Work>!$_". Since unknown text is returned as
      // it is, finding this mark means that the label has no entry for the locale.
      EXPECT_EQ(name->stdString().find("_$!<"), std::string::npos) << locale << " " << c->stdString();
    }
  }
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  // Property constants such as "Email" carry no such mark, so the loop above cannot notice an
  // untranslated one. This compares one property with its raw text instead.
  EXPECT_FALSE(ABLocalizedPropertyOrLabel(kABUIDProperty)->isEqualToString(kABUIDProperty));
  ::unsetenv("LC_ALL");
}

TEST_F(Bundle, DefaultCountryCodeFromTheLocale) {
  struct {
    const char* lcAll;
    const char* lang;
    const char* expected;
  } cases[] = {
      {"de_DE.UTF-8", "", "de"},
      {"", "fr_CA.UTF-8", "ca"},
      {"", "en_GB", "gb"},
      {"", "pt_BR.UTF-8@latin", "br"},
      {"C", "ja_JP.UTF-8", "us"},
      {"", "", "us"},
  };
  // LC_MESSAGES is emptied for each row so that a value from the tester's own environment cannot
  // decide the result.
  for (const auto& c : cases) {
    ::setenv("LC_ALL", c.lcAll, 1);
    ::setenv("LC_MESSAGES", "", 1);
    ::setenv("LANG", c.lang, 1);
    // The country is the part after the underscore in lower case, without charset or modifier:
    // "pt_BR.UTF-8@latin" gives "br". LC_ALL wins over LANG even when it names no country, so "C"
    // with "ja_JP.UTF-8" gives "us" and not "jp".
    EXPECT_EQ(text(book()->defaultCountryCode()), c.expected) << c.lcAll << "/" << c.lang;
  }
  ::unsetenv("LC_ALL");
  ::setenv("LANG", "en_US.UTF-8", 1);
}

TEST_F(Bundle, AddressesAreLaidOutByCountry) {
  // Builds the same five parts each time, so that only the country code can change the layout. A
  // null code leaves the key out altogether.
  auto address = [](const char* code) {
    NSMutableDictionary* d = NSMutableDictionary::dictionary();
    d->setObjectForKey(S("1 Main St"), kABAddressStreetKey);
    d->setObjectForKey(S("Town"), kABAddressCityKey);
    d->setObjectForKey(S("ST"), kABAddressStateKey);
    d->setObjectForKey(S("12345"), kABAddressZIPKey);
    d->setObjectForKey(S("Country"), kABAddressCountryKey);
    if (code != nullptr) d->setObjectForKey(S(code), kABAddressCountryCodeKey);
    return d;
  };
  struct {
    const char* code;
    const char* expected;
  } cases[] = {
      {"us", "1 Main St\nTown, ST 12345\nCountry"},
      {"ca", "1 Main St\nTown ST 12345\nCountry"},
      {"de", "1 Main St\n12345 Town\nST\nCountry"},
      {"FR", "1 Main St\n12345 Town\nST\nCountry"},
      {"it", "1 Main St\n12345 Town ST\nCountry"},
      {"gb", "1 Main St\nTown\nST\n12345\nCountry"},
      {"jp", "12345\nST Town\n1 Main St\nCountry"},
      {"cn", "ST Town\n1 Main St\n12345\nCountry"},
      {"au", "1 Main St\nTown ST 12345\nCountry"},
      {"br", "1 Main St\nTown - ST\n12345\nCountry"},
      {"zz", "1 Main St\nTown ST 12345\nCountry"},
  };
  for (const auto& c : cases) {
    // "FR" in capitals gets the French layout, so case does not matter. The unknown code "zz"
    // still gives a full address, with city, state and postcode on one line.
    NSAttributedString* s = book()->formattedAddressFromDictionary(address(c.code));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->string()->stdString(), c.expected) << c.code;
  }
  // Without a country code: the user's country.
  ::setenv("LC_ALL", "de_AT.UTF-8", 1);
  // The locale's country is Austria, and the postcode stands before the city. The layout for
  // unknown codes would give "Town ST 12345", so this text proves that the locale was used.
  EXPECT_EQ(book()->formattedAddressFromDictionary(address(nullptr))->string()->stdString(),
            "1 Main St\n12345 Town\nST\nCountry");
  ::unsetenv("LC_ALL");
  // Missing parts leave no stray separators; parts carry their key.
  NSMutableDictionary* partial = NSMutableDictionary::dictionary();
  partial->setObjectForKey(S("Town"), kABAddressCityKey);
  partial->setObjectForKey(S("12345"), kABAddressZIPKey);
  partial->setObjectForKey(S("us"), kABAddressCountryCodeKey);
  NSAttributedString* s = book()->formattedAddressFromDictionary(partial);
  // The full US line is "Town, ST 12345". Without a state its comma goes too, and the absent
  // street and country leave no empty lines.
  EXPECT_EQ(s->string()->stdString(), "Town 12345");
  // Index 0 is the "T" of "Town", so the attribute there must name the city key.
  EXPECT_TRUE(static_cast<NSString*>(s->attributeAtIndexEffectiveRange(S("ABAddressComponent"), 0, nullptr))
                  ->isEqualToString(kABAddressCityKey));
  EXPECT_EQ(book()->formattedAddressFromDictionary(nullptr), nullptr);
}

TEST_F(Bundle, ProbedSelectorsCanBeWithdrawn) {
  ABAddressBook* b = book();
  ABPerson* p = newPerson("Ann", nullptr);
  struct {
    const char* cls;
    const char* selector;
    // The ABRecord rows use a person as receiver, which checks that withdrawing a selector from
    // the base class also reaches instances of a subclass.
    id receiver;
    std::function<void()> call;
  } cases[] = {
      {"ABAddressBook", "recordClassFromUniqueId:", b, [&] { b->recordClassFromUniqueId(S("x")); }},
      {"ABAddressBook", "addRecord:error:", b, [&] { b->addRecordError(p, nullptr); }},
      {"ABAddressBook", "removeRecord:error:", b, [&] { b->removeRecordError(p, nullptr); }},
      {"ABAddressBook", "saveAndReturnError:", b, [&] { b->saveAndReturnError(nullptr); }},
      {"ABAddressBook", "defaultCountryCode", b, [&] { b->defaultCountryCode(); }},
      {"ABAddressBook", "defaultNameOrdering", b, [&] { b->defaultNameOrdering(); }},
      {"ABRecord", "setValue:forProperty:error:", p, [&] { p->setValueForPropertyError(S("x"), kABLastNameProperty, nullptr); }},
      {"ABRecord", "isReadOnly", p, [&] { p->isReadOnly(); }},
  };
  // Each row goes through the full cycle of present, withdrawn, raising and restored. Restoring at
  // the end keeps one row from affecting the next.
  for (const auto& c : cases) {
    EXPECT_TRUE(c.receiver->respondsToSelector(c.selector)) << c.selector;
    objc_withdrawSelector(c.cls, c.selector);
    EXPECT_FALSE(c.receiver->respondsToSelector(c.selector)) << c.selector;
    bool raised = false;
    try {
      c.call();
    } catch (NSException* e) {
      // A withdrawn method must fail like a message to an object that lacks it, even when called
      // directly from C++. An NSException with another name leaves the flag false and fails the
      // row.
      raised = e->name()->isEqualToString(NSInvalidArgumentException);
    }
    EXPECT_TRUE(raised) << c.selector;
    objc_restoreSelector(c.cls, c.selector);
    EXPECT_TRUE(c.receiver->respondsToSelector(c.selector)) << c.selector;
  }
  // The older calls stay.
  objc_withdrawSelector("ABAddressBook", "addRecord:error:");
  // Only addRecord:error: is withdrawn at this point, and the short form must work without it.
  EXPECT_TRUE(b->addRecord(p));
  EXPECT_TRUE(p->setValueForProperty(S("Lee"), kABLastNameProperty));
}

TEST_F(Bundle, ClassesAndClassMethodsAreFoundByName) {
  for (const char* name : {"ABAddressBook", "ABRecord", "ABPerson", "ABGroup", "ABMultiValue",
                           "ABMutableMultiValue", "ABSearchElement"})
    EXPECT_NE(objc_getClass(name), nullptr) << name;
  Class person = objc_getClass("ABPerson");
  // The first template argument is the return type and the rest are the argument types. The extra
  // parentheses stop the macro from splitting at the commas between them.
  EXPECT_EQ((objc::sendClass<ABPropertyType, NSString*>(person, sel_registerName("typeOfProperty:"), kABEmailProperty)),
            kABMultiStringProperty);
  id book = objc::sendClass<id>(objc_getClass("ABAddressBook"), sel_registerName("sharedAddressBook"));
  EXPECT_EQ(book, ABAddressBook::sharedAddressBook());
  // The alloc sent by name hands over ownership as a direct one does, which the release at the end
  // balances.
  id p = objc::send<id>(objc::sendClass<id>(person, sel_registerName("alloc")), "init");
  EXPECT_TRUE((objc::send<BOOL, id, NSString*>(p, "setValue:forProperty:", S("Ann"), kABFirstNameProperty)));
  EXPECT_TRUE((objc::send<BOOL, id>(book, "addRecord:", p)));
  // Expects the same object back, not an equal copy.
  EXPECT_EQ((objc::send<id, NSString*>(book, "recordForUniqueId:", static_cast<ABRecord*>(p)->uniqueId())), p);
  p->release();
}

}  // namespace
