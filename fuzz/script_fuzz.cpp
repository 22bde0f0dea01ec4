// The script front end (lexer, parser, compiler) on any text: compile
// errors or a compiled program, never a crash; nothing runs.
#include <xkt/script/run.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::vector<std::string> messages;
  (void)xkt::script::checkScript("fuzz.xkt", std::string(reinterpret_cast<const char*>(data), size), &messages);
  return 0;
}
