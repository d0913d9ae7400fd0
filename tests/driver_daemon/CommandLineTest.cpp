/*
 * Tests ParseCommandLine. The socket path comes from --socket, otherwise from a non-empty
 * environment value, otherwise from the default; the parameters path comes from --parameters,
 * otherwise from its default. Unknown options, missing or empty values and stray arguments throw a
 * platform::Error whose message is kUsage.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/daemon/CommandLine.h"
#include "platform/SystemError.h"

namespace driver::daemon {
namespace {

TEST(CommandLineTest, SocketComesFromTheOptionThenTheEnvironmentThenTheDefault) {
  struct Case {
    std::vector<std::string_view> Arguments;
    const char* Environment;
    std::string Socket;
    std::string Parameters;
  };
  // The second row shows that an empty environment value falls back to the default, just as a null
  // one does. The last row shows the order of options doesn't matter.
  const Case cases[] = {
      {{}, nullptr, "/run/tsrdrv/TSRDRV.sock", "/etc/tsrdrv/parameters"},
      {{}, "", "/run/tsrdrv/TSRDRV.sock", "/etc/tsrdrv/parameters"},
      {{}, "/tmp/x/T.sock", "/tmp/x/T.sock", "/etc/tsrdrv/parameters"},
      {{"--socket", "/tmp/y.sock"}, "/tmp/x/T.sock", "/tmp/y.sock", "/etc/tsrdrv/parameters"},
      {{"--parameters", "/tmp/p", "--socket", "/tmp/y.sock"}, nullptr, "/tmp/y.sock", "/tmp/p"},
  };
  for (const Case& c : cases) {
    const DaemonOptions options = ParseCommandLine(c.Arguments, c.Environment);
    EXPECT_EQ(options.SocketPath, c.Socket);
    EXPECT_EQ(options.ParametersPath, c.Parameters);
  }
}

TEST(CommandLineTest, UnknownOptionsAndMissingValuesGiveTheUsage) {
  // An option whose value is missing or empty is rejected, as are an unknown option and a bare
  // word.
  const std::vector<std::vector<std::string_view>> cases = {
      {"--socket"}, {"--parameters"}, {"--socket", ""}, {"--verbose"}, {"extra"}};
  for (const auto& arguments : cases) {
    try {
      ParseCommandLine(arguments, nullptr);
      ADD_FAILURE() << "accepted " << arguments.front();
    } catch (const platform::Error& error) {
      EXPECT_STREQ(error.what(), kUsage);
    }
  }
}

}  // namespace
}  // namespace driver::daemon
