#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "tests/e2e/RunnerRig.h"
#include "tests/runner/FlatJson.h"

namespace e2e_test {
namespace {

using namespace std::chrono_literals;
using driver_linux_test::MustRun;
using driver_linux_test::NamespacePair;

// The emulated interface is deleted under a running emulation: the runner reports every second
// until it notices, then ends with its own message, the summary's reason and exit code 1, and the
// daemon's log says which held interface went away.
TEST(AdapterLostE2ETest, ADeletedInterfaceEndsTheRunWithExitOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and BPF";
  RunnerRig rig;
  std::string why;
  ASSERT_TRUE(rig.StartDaemon(why)) << why;
  const std::string profile = rig.WriteFile("profile.xml", ProfileXml(ProfileChoice{}));
  std::unique_ptr<Process> runner = rig.StartRunner({"--adapter", "lwa", "--json", "-runtime:60", profile});
  ASSERT_TRUE(runner->WaitForOutput("\"type\":\"started\"", 15s)) << runner->Output() << runner->Errors();
  ASSERT_TRUE(rig.WaitForInterception(10s)) << rig.Links();
  ASSERT_TRUE(runner->WaitForOutput("\"type\":\"second\"", 5s)) << runner->Output();

  MustRun({"ip", "-n", rig.Pair().A(), "link", "del", NamespacePair::kInside});
  EXPECT_EQ(runner->WaitForExit(10s), 1) << runner->Output() << runner->Errors();
  EXPECT_NE(runner->Errors().find("Adapter lwa disappeared during the emulation; the emulation has ended"),
            std::string::npos)
      << runner->Errors();
  // The summary, then the run report, close the output.
  const std::string output = runner->Output();
  const std::size_t last = output.rfind('\n', output.size() - 2);
  const std::size_t beforeLast = last == std::string::npos ? std::string::npos : output.rfind('\n', last - 1);
  const std::size_t from = beforeLast == std::string::npos ? 0 : beforeLast + 1;
  const auto summary = runner_test::ParseFlatJson(output.substr(from, last - from));
  const auto report = runner_test::ParseFlatJson(output.substr(last + 1));
  ASSERT_TRUE(report) << output;
  EXPECT_EQ(runner_test::StringMember(*report, "type"), "report") << output;
  ASSERT_TRUE(summary) << output;
  EXPECT_EQ(runner_test::StringMember(*summary, "type"), "summary") << output;
  EXPECT_EQ(runner_test::StringMember(*summary, "reason"), "adapter_lost") << output;

  std::ifstream log(rig.Directory() + "/tsrdrv.log");
  const std::string logText((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logText.find("interface lwa went away while a client held it in mode 0x3"), std::string::npos) << logText;
}

}  // namespace
}  // namespace e2e_test
