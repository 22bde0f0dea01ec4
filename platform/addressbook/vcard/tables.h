// Names shared by the vCard reader and writer. Private to the vcard library.
#pragma once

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
std::string imServiceFromName(std::string_view name);
// How an IMPP line spells a service: X-SERVICE-TYPE value and URI scheme.
struct ImppSpelling {
  std::string serviceType;
  std::string_view scheme;
};
ImppSpelling imppSpelling(std::string_view service);

// Social-profile services: the known ones in their constant spelling
// (lower case), others as written.
std::string socialServiceFromName(std::string_view name);

}  // namespace ab::vcard_detail
