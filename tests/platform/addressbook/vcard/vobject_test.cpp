// Every export read by another program: the 3.0 and 4.0 output of every
// shared fixture card and of a few hand-written awkward cards goes through
// python3-vobject (check_vobject.py), which names each file it rejects.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

#ifndef XKT_VOBJECT_PYTHON
#define XKT_VOBJECT_PYTHON ""
#endif
#ifndef XKT_VOBJECT_CHECK
#define XKT_VOBJECT_CHECK ""
#endif

// Cards whose exports once were invalid, or that test the edges of valid
// output: 2.1 encodings and bare parameters in kept lines, PROFILE, a
// second N, no name at all, a group, a company, a year-less birthday.
const char* const kHandCards[] = {
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1:M\xFCller;J\xFCrgen\r\n"
    "X-FOO;WORK;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:Stra=DFe=0D=0A2\r\n"
    "LABEL;HOME;ENCODING=QUOTED-PRINTABLE:1 Main St=0D=0ATown\r\n"
    "KEY;X509;ENCODING=BASE64:\r\n    TUlJQ2FqQ0NBZE9nQXdJQkFnSUNCRkE9\r\n\r\n"
    "AGENT:\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:Helper;Hal\r\nEND:VCARD\r\nEND:VCARD\r\n",
    "BEGIN:VCARD\r\nVERSION:3.0\r\nPROFILE:VCARD\r\nN:Doe;John;;;\r\nN:Roe;Jane;;;\r\n"
    "FN:Johnny\r\nSORT-STRING:Doe\r\nCLASS:PUBLIC\r\nEND:VCARD\r\n",
    "BEGIN:VCARD\r\nVERSION:3.0\r\nEMAIL:only@example.org\r\nEND:VCARD\r\n",
    "BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:nothing else\r\nEND:VCARD\r\n",
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Friends\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
    "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:0B5C3D6E-1111-4222-8333-944455556666\r\nEND:VCARD\r\n",
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nFN:Acme\r\nORG:Acme;\r\nX-ABShowAs:COMPANY\r\n"
    "BDAY;X-APPLE-OMIT-YEAR=1604:1604-03-15\r\nTEL;TYPE=WORK,CELL,TEXT:1\r\n"
    "ADR;TYPE=WORK:PO Box 1;Suite 2;3 Road;Town;;;\r\nLABEL;TYPE=WORK:3 Road\\nTown\r\n"
    "END:VCARD\r\n",
};

// Works on its own copy and flattens a fixture's relative path into one file name: "sub/a b.vcf.0"
// becomes "sub_a_b.vcf.0". Without this, the slash would name a subfolder that is not created.
std::string safeName(std::string s) {
  for (char& c : s)
    if (c == '/' || c == '\\' || c == ' ') c = '_';
  return s;
}

// Success needs three separate signs from the checker: no REJECTED line, a summary that names as
// many files as were written here, and exit status zero.
TEST(Exports, ReadableByVobject) {
  std::string python = XKT_VOBJECT_PYTHON;
  ASSERT_FALSE(python.empty())
      << "python3-vobject is not installed (scripts/install-deps installs it)";
  // The process id keeps test runs that go on at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("xkt-vobject-" + std::to_string(::getpid()));
  // An earlier process may have had the same id and left files behind; they would upset the count
  // compared at the end.
  fs::remove_all(dir);
  fs::create_directories(dir);
  size_t files = 0;
  auto exportCard = [&](const std::string& name, const ab::VCardPerson& p) {
    for (auto [version, suffix] : {std::pair{ab::VCardVersion::v3_0, ".v3.vcf"},
                                   std::pair{ab::VCardVersion::v4_0, ".v4.vcf"}}) {
      // The stream lives for one pass of the loop, so its file is flushed and closed before the
      // checker starts.
      std::ofstream out(dir / (safeName(name) + suffix), std::ios::binary);
      out << ab::writeVCard(p, version);
      // Counts files, not cards: the six hand cards alone give 12.
      ++files;
    }
  };
  for (size_t i = 0; i < std::size(kHandCards); ++i) {
    auto p = ab::readVCard(kHandCards[i]);
    ASSERT_TRUE(p) << kHandCards[i];
    exportCard("hand-" + std::to_string(i), *p);
  }
  if (vcard_test::haveFixtures()) {
    for (const auto& file : vcard_test::allFixtures()) {
      // One fixture file can hold several cards, so the card's index goes into the export name to
      // keep the names apart.
      auto cards = ab::readAllVCards(vcard_test::fixture(file));
      for (size_t i = 0; i < cards.size(); ++i)
        exportCard(file + "." + std::to_string(i), cards[i]);
    }
  } else {
    // Missing fixtures do not fail the test; the hand cards still go through the checker.
    std::printf("shared vCard fixtures not found at %s: only the hand-written cards are checked\n",
                vcard_test::fixtureDir().string().c_str());
  }
  // The quotes keep paths with spaces whole, and 2>&1 brings the checker's error text into the
  // output shown on failure.
  std::string cmd = "'" + python + "' '" + XKT_VOBJECT_CHECK + "' '" + dir.string() + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // Called only after the pipe is read to its end; it waits for the checker and gives its status.
  int status = ::pclose(pipe);
  // Done before the expectations, so the folder goes away even when exports are rejected.
  fs::remove_all(dir);
  std::vector<std::string> rejected;
  size_t at = 0;
  while ((at = output.find("REJECTED ", at)) != std::string::npos) {
    // On a last line without a newline, e is npos: substr takes the rest, and the next find from
    // npos ends the loop.
    size_t e = output.find('\n', at);
    rejected.push_back(output.substr(at, e - at));
    at = e;
  }
  EXPECT_TRUE(rejected.empty()) << rejected.size() << " exports rejected:\n" << output;
  // Catches a checker that stopped early or passed over files without rejecting one.
  EXPECT_NE(output.find("checked " + std::to_string(files) + " files"), std::string::npos)
      << output;
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
