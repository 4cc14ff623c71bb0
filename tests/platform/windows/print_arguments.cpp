// Child program of the Windows process tests: writes each argument it received, as the platform
// layer reads them from the UTF-16 command line, followed by a NUL byte, and exits with their
// count.
#include <string>

#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  std::string out;
  const auto args = velto::platform::CommandLineArguments(argc, argv);
  for (const std::string& arg : args) out += arg + '\0';
  if (!velto::platform::WriteStandardOutput(out)) return 255;
  return static_cast<int>(args.size());
}
