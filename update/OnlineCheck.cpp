/*
 * Checks the maker's site for a newer version with one HTTP GET on a worker thread.
 * TOnlineThread::Execute calls RunCheck, which builds the query with VersionQuery, fetches it
 * through the given getter (CurlGet by default) and compares the texts. CurlGet itself refuses any
 * address that AcceptableSite rejects. The stop request travels as a TStopped callback from the
 * thread into libcurl's progress callback, so a stop aborts a waiting transfer.
 */
#include "update/OnlineCheck.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/SystemError.h"
#include "platform/Text.h"

namespace update {

namespace {

struct TSiteParts {
  std::string_view Scheme;
  std::string_view Host;
};

// "scheme://host[:port][/...]" split; the host of "[::1]:8080" is "::1".
std::optional<TSiteParts> SplitSite(std::string_view site) {
  const std::size_t colon = site.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  TSiteParts parts;
  parts.Scheme = site.substr(0, colon);
  std::string_view rest = site.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in a site
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.Host = rest.substr(1, close - 1);
  } else {
    parts.Host = rest.substr(0, rest.find(':'));
  }
  if (parts.Host.empty()) return std::nullopt;
  return parts;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || platform::EqualsIgnoringAsciiCase(host, "localhost");
}

void GlobalInit() {
  static std::once_flag once;
  // call_once makes the first caller on any thread do the global set-up while the others wait for
  // it.
  std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TTransfer {
  std::string Body;
  bool TooLong = false;
  const TStopped* Stopped = nullptr;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<TTransfer*>(context);
  const std::size_t bytes = size * count;
  // With 65,500 bytes kept, a 100-byte chunk would pass kMaxBody (65,536) and is refused.
  // Returning fewer bytes than offered makes libcurl stop with a write error.
  if (transfer.Body.size() + bytes > kMaxBody) {
    transfer.TooLong = true;
    return 0;  // ends the transfer with a write error
  }
  transfer.Body.append(data, bytes);
  return bytes;
}

int Progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<TTransfer*>(context);
  // A nonzero return makes libcurl abort the transfer. CurlGet sets Stopped before the transfer
  // starts.
  return (*transfer.Stopped)() ? 1 : 0;
}

struct TCurlDeleter {
  void operator()(CURL* handle) const noexcept { ::curl_easy_cleanup(handle); }
};

}  // namespace

bool AcceptableSite(std::string_view site) {
  const std::optional<TSiteParts> parts = SplitSite(site);
  if (!parts) return false;
  if (platform::EqualsIgnoringAsciiCase(parts->Scheme, "https")) return true;
  return platform::EqualsIgnoringAsciiCase(parts->Scheme, "http") && IsLoopbackHost(parts->Host);
}

std::string VersionAddress(std::string_view site) {
  while (site.ends_with('/')) site.remove_suffix(1);
  return std::string(site) + std::string(kVersionPath);
}

std::string DownloadAddress(std::string_view site) {
  while (site.ends_with('/')) site.remove_suffix(1);
  return std::string(site) + std::string(kDownloadPath);
}

std::string VersionQuery(std::string_view versionAddress, std::string_view localVersion, std::uint32_t tick) {
  return std::string(versionAddress) + "?ver=" + std::string(localVersion) + "&random=" + std::to_string(tick);
}

THttpAnswer CurlGet(const std::string& address, const TStopped& stopped) {
  // The address rules are checked here as well, so no caller can get round them.
  if (!AcceptableSite(address)) throw platform::Error("Refused to ask " + address + ": HTTPS is required");
  GlobalInit();
  std::unique_ptr<CURL, TCurlDeleter> handle(::curl_easy_init());
  if (!handle) throw platform::Error("curl_easy_init failed");
  CURL* curl = handle.get();
  TTransfer transfer;
  transfer.Stopped = &stopped;
  const std::optional<TSiteParts> parts = SplitSite(address);
  // SplitSite cannot fail here, because AcceptableSite above already parsed the same address.
  const bool plain = platform::EqualsIgnoringAsciiCase(parts->Scheme, "http");
  // Libcurl writes its own message here on failure. If it stays empty, the curl_easy_strerror text
  // is used instead.
  char error[CURL_ERROR_SIZE] = {};
  ::curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  ::curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  ::curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  ::curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  ::curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  ::curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // other threads of the program own the signals
  ::curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  ::curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  ::curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  ::curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  ::curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  ::curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  ::curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Progress);
  ::curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // Libcurl calls Progress only because NOPROGRESS is 0. Redirects, even from a loopback HTTP
  // site, may lead only to HTTPS.
  const CURLcode code = ::curl_easy_perform(curl);
  if (code != CURLE_OK) {
    // The size limit is reported ahead of libcurl's generic write-error text, which would not say
    // why the transfer stopped.
    if (transfer.TooLong) throw platform::Error("The version file is longer than expected");
    throw platform::Error(error[0] != '\0' ? std::string(error) : std::string(::curl_easy_strerror(code)));
  }
  THttpAnswer answer;
  ::curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.Status);
  answer.Body = std::move(transfer.Body);
  return answer;
}

TCheckOutcome RunCheck(std::string_view versionAddress, std::string_view localVersion, std::uint32_t tick,
                       const THttpGet& get, const TStopped& stopped) {
  TCheckOutcome outcome;
  outcome.LocalVersion = std::string(localVersion);
  if (localVersion.empty()) {
    outcome.Result = crLocalUnreadable;
    return outcome;
  }
  THttpAnswer answer;
  try {
    answer = get(VersionQuery(versionAddress, localVersion, tick), stopped);
  } catch (const std::exception&) {
    outcome.Result = crFailure;
    return outcome;
  }
  // An error page is not a version, and a trailing line break is not a difference.
  const bool success = answer.Status >= 200 && answer.Status <= 299;
  // A 404 page, or a 2xx body of only white space, leaves the remote text empty; "1.4\n" becomes
  // "1.4".
  outcome.RemoteVersion = success ? std::string(platform::TrimBlanks(answer.Body)) : std::string();
  if (outcome.RemoteVersion.empty()) {
    outcome.Result = crRemoteUnreadable;
    return outcome;
  }
  // Any difference counts as new, even a remote version older than the local one. "1.2A" and
  // "1.2a" count as the same.
  outcome.Result =
      platform::EqualsIgnoringAsciiCase(outcome.RemoteVersion, localVersion) ? crSameVersion : crNewVersion;
  return outcome;
}

TOnlineThread::TOnlineThread(std::string versionAddress, std::string localVersion, bool silent, TEndHandler onEnd,
                             THttpGet get)
    : platform::Thread("TOnlineThread"),
      versionAddress_(std::move(versionAddress)),
      localVersion_(std::move(localVersion)),
      silent_(silent),
      onEnd_(std::move(onEnd)),
      get_(std::move(get)) {}

// Joining here, before the members are destroyed, keeps Execute from using a freed address,
// version or handler.
TOnlineThread::~TOnlineThread() { Stop(); }

void TOnlineThread::Execute() {
  // Steady-clock milliseconds cut to 32 bits, wrapping about every 49.7 days; the value only has
  // to differ between checks.
  const auto tick = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  TCheckOutcome outcome;
  try {
    outcome = RunCheck(versionAddress_, localVersion_, tick, get_, [this] { return Terminated(); });
  } catch (const std::exception&) {
    outcome.Result = crFailure;
  }
  // A stop during the request already yields crFailure. Checking Terminated here also drops an
  // outcome that arrived after the stop.
  if (!Terminated() && onEnd_) onEnd_(outcome);
}

}  // namespace update
