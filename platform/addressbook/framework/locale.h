// The user's locale, as the C library settings name it.
#pragma once

#include <string>

namespace abfw {

// The first non-empty of LC_ALL, LC_MESSAGES, LANG ("" when none).
std::string localeSetting();
// The language of the locale in lower case ("de" for "de_DE.UTF-8"), "" when
// none (or "C" / "POSIX").
std::string localeLanguage();
// The country of the locale in lower case ("de" for "de_DE.UTF-8"), "" when
// the locale names none.
std::string localeCountry();

}  // namespace abfw
