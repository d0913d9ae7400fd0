/*
 * Tests the wake-up latency limit the daemon asks the kernel for. WakeLatencyLimit maps the
 * configured parameter to a value to request, or to no request. WakeLatencyRequest writes that
 * value to a device and names in its error any device it cannot open. A daemon run reads the limit
 * in force from the real device before, during and after interception.
 */
#include "driver/daemon/WakeLatency.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "driver/core/Modes.h"
#include "driver/core/Parameters.h"
#include "platform/SystemError.h"
#include "tests/common/TemporaryFolder.h"
#include "tests/driver_daemon/DaemonRig.h"
#include "wire/Status.h"

namespace driver_daemon_test {
namespace {

using driver::daemon::kNoWakeLatencyLimit;
using driver::daemon::kWakeLatencyDevice;
using driver::daemon::WakeLatencyLimit;
using driver::daemon::WakeLatencyRequest;

TEST(WakeLatencyLimit, AsksForThoseTheKernelTakesAndNothingAboveThem) {
  struct Case {
    std::uint32_t Parameter;
    std::optional<std::int32_t> Limit;
  };
  // Values up to 2,000,000,000 pass through unchanged. One above that, and kNoWakeLatencyLimit,
  // give no request at all.
  for (const Case& c : {Case{0, 0}, Case{50, 50}, Case{2'000'000'000, 2'000'000'000}, Case{2'000'000'001, std::nullopt},
                        Case{kNoWakeLatencyLimit, std::nullopt}}) {
    EXPECT_EQ(WakeLatencyLimit(c.Parameter), c.Limit) << c.Parameter;
  }
}

class WakeLatencyRequestTest : public ::testing::Test {
 protected:
  // Removing the folder in the destructor runs after every test body, including one that failed an
  // assertion.
  ~WakeLatencyRequestTest() override { std::filesystem::remove_all(folder_); }

  const std::string folder_ = testsupport::NewTemporaryFolder("tsrdrv-wake");
};

TEST_F(WakeLatencyRequestTest, WritesTheLimitAsTheFourBytesOfANumber) {
  // Any other length the kernel would read as hexadecimal text: 1000 written as "1000" is 4096.
  const std::string device = folder_ + "/device";
  std::ofstream(device).close();
  { const WakeLatencyRequest request(device, 1000); }
  std::ifstream in(device, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), sizeof(std::int32_t));
  std::int32_t value = 0;
  // The four bytes are copied back in host byte order, so they read as 1000 only if the request
  // wrote a native 32-bit integer.
  bytes.copy(reinterpret_cast<char*>(&value), sizeof value);
  EXPECT_EQ(value, 1000);
}

TEST_F(WakeLatencyRequestTest, ADeviceThatCannotBeOpenedIsNamedInTheError) {
  const std::string device = folder_ + "/missing";
  try {
    WakeLatencyRequest request(device, 0);
    FAIL() << "opened " << device;
  } catch (const platform::SystemError& error) {
    EXPECT_NE(std::string(error.what()).find(device), std::string::npos) << error.what();
  }
}

// The limit in force: the least that anybody holds, the kernel's default when nobody holds one.
std::int32_t LimitInForce() {
  std::ifstream in(kWakeLatencyDevice, std::ios::binary);
  // A failed read leaves -1, which the caller's ASSERT_GE(before, 0) rejects.
  std::int32_t value = -1;
  in.read(reinterpret_cast<char*>(&value), sizeof value);
  return value;
}

TEST(DaemonWakeLatency, HeldFromTheFirstInterceptedAdapterUntilTheLast) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and the wake-up limit";
  const std::int32_t before = LimitInForce();
  ASSERT_GE(before, 0);
  // The least held limit is the one in force, so another holder below 20 us would hide the 20 us
  // case. Anything below 100 skips the test.
  if (before < 100) GTEST_SKIP() << "another process holds a limit of " << before << " us already";
  struct Case {
    std::uint32_t Parameter;
    std::int32_t WhileIntercepting;
  };
  // With kNoWakeLatencyLimit nothing is asked for, so the limit stays at `before` throughout. The
  // other parameters hold while the adapter intercepts in either direction and are dropped when
  // its mode goes to 0.
  for (const Case& c : {Case{0, 0}, Case{20, 20}, Case{kNoWakeLatencyLimit, before}}) {
    SCOPED_TRACE(c.Parameter);
    driver::Parameters parameters;
    parameters.WakeLatency = c.Parameter;
    DaemonRig rig(parameters);
    const driverapi::AdapterHandle handle = rig.InsideHandle();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(LimitInForce(), before) << "asked for with nothing intercepted";
    ASSERT_EQ(rig.SetMode(handle, driver::MODE_SEND_REDIRECT | driver::MODE_RECV_REDIRECT), wire::STATUS_SUCCESS);
    EXPECT_EQ(LimitInForce(), c.WhileIntercepting);
    ASSERT_EQ(rig.SetMode(handle, driver::MODE_SEND_REDIRECT), wire::STATUS_SUCCESS);
    EXPECT_EQ(LimitInForce(), c.WhileIntercepting) << "let go while still intercepting";
    ASSERT_EQ(rig.SetMode(handle, 0), wire::STATUS_SUCCESS);
    EXPECT_EQ(LimitInForce(), before) << "kept after the last adapter";
  }
}

}  // namespace
}  // namespace driver_daemon_test
