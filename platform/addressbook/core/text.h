// Unicode text forms used for comparing strings.
//
// exactForm: canonical composition (NFC), so that precomposed and
// decomposed spellings of the same text compare equal.
// foldedForm: canonical caseless form, NFC(full case fold(NFD(s))), for the
// case-insensitive comparisons ("Straße" and "STRASSE" fold alike, so do
// "É" and "e\u0301").
// Invalid UTF-8 is read with U+FFFD in place of each bad sequence. ASCII text
// takes a fast path that never calls into ICU.
#pragma once

#include <string>
#include <string_view>

namespace ab::text {

bool isAscii(std::string_view s);
std::string exactForm(std::string_view s);
std::string foldedForm(std::string_view s);
// Appends foldedForm(s) / exactForm(s) to out.
void appendFolded(std::string_view s, std::string& out);
void appendExact(std::string_view s, std::string& out);

}  // namespace ab::text
