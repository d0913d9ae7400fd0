#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Thread.h"

// Asking the maker's site for the current version: the address rules, one GET, the comparison,
// and the thread that does it all away from the window.
namespace update {

inline constexpr std::string_view kVersionPath = "/products/linkwarp/version.txt";
inline constexpr std::string_view kDownloadPath = "/products/linkwarp/";

enum TCheckResult : int {
  crSameVersion = 0,
  crNewVersion = 1,
  crLocalUnreadable = 2,
  crRemoteUnreadable = 3,
  crFailure = 4,
};

struct TCheckOutcome {
  TCheckResult Result = crFailure;
  std::string LocalVersion;
  std::string RemoteVersion;
  bool operator==(const TCheckOutcome&) const = default;
};

// Whether `site` ("scheme://host[:port]") may be asked. HTTPS always; plain HTTP only for this
// computer's loopback address, where nobody on the path can announce a false version.
bool AcceptableSite(std::string_view site);
// The site without trailing slashes, followed by the version or the download path.
std::string VersionAddress(std::string_view site);
std::string DownloadAddress(std::string_view site);
// "%s?ver=%s&random=%u": the tick only defeats caches on the way.
std::string VersionQuery(std::string_view versionAddress, std::string_view localVersion, std::uint32_t tick);

struct THttpAnswer {
  long Status = 0;
  std::string Body;
};
// Asked while a request waits; true ends the request.
using TStopped = std::function<bool()>;
// One GET; throws platform::Error on a network failure or when `stopped` answers true meanwhile.
using THttpGet = std::function<THttpAnswer(const std::string& address, const TStopped& stopped)>;
// The libcurl client: HTTPS only (HTTP as well for a loopback address), redirects only to HTTPS,
// bounded in time, a body of at most kMaxBody bytes.
inline constexpr std::size_t kMaxBody = 64 * 1024;
THttpAnswer CurlGet(const std::string& address, const TStopped& stopped);

// The check without its thread: the remote text is the body without surrounding white space, an
// answer that is not 2xx counts as unreadable, and the texts are compared ignoring letter case.
TCheckOutcome RunCheck(std::string_view versionAddress, std::string_view localVersion, std::uint32_t tick,
                       const THttpGet& get, const TStopped& stopped);

// One check on its own thread. `onEnd` runs on that thread when the check has an outcome, unless
// the check was terminated first; the destructor terminates and joins, and libcurl looks at the
// request to terminate while it waits, so that is prompt.
class TOnlineThread : public platform::Thread {
 public:
  using TEndHandler = std::function<void(const TCheckOutcome&)>;

  TOnlineThread(std::string versionAddress, std::string localVersion, bool silent, TEndHandler onEnd,
                THttpGet get = CurlGet);
  ~TOnlineThread() override;

  bool Silent() const noexcept { return silent_; }

 protected:
  void Execute() override;

 private:
  std::string versionAddress_;
  std::string localVersion_;
  bool silent_;
  TEndHandler onEnd_;
  THttpGet get_;
};

}  // namespace update
