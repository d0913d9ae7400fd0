#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "tests/update/VersionServer.h"
#include "update/OnlineCheck.h"

namespace {

using update::TCheckOutcome;
using update_test::VersionServer;

// The stop check passed where a check must run to its end: it never asks to stop.
const update::TStopped kNever = [] { return false; };

struct SiteCase {
  const char* Site;
  bool Acceptable;
};

TEST(OnlineCheckTest, OnlyHttpsOrTheLoopbackMayBeAsked) {
  const SiteCase cases[] = {
      {"https://linkwarp.tessaro.example", true},
      {"HTTPS://linkwarp.tessaro.example:8443/", true},
      {"http://linkwarp.tessaro.example", false},
      {"http://127.0.0.1:8080", true},
      {"http://localhost", true},
      {"http://[::1]:8080", true},
      {"http://127.0.0.1.example", false},
      {"http://user@127.0.0.1", false},
      {"http://10.77.0.1", false},
      {"ftp://127.0.0.1", false},
      {"linkwarp.tessaro.example", false},
      {"https://", false},
  };
  for (const SiteCase& c : cases) EXPECT_EQ(update::AcceptableSite(c.Site), c.Acceptable) << c.Site;
}

// A trailing slash on the site is not doubled, and the random number goes out in decimal in full:
// 4000000000 still fits in 32 unsigned bits.
TEST(OnlineCheckTest, AddressesAreBuiltOnTheSite) {
  EXPECT_EQ(update::VersionAddress("https://linkwarp.tessaro.example/"),
            "https://linkwarp.tessaro.example/products/linkwarp/version.txt");
  EXPECT_EQ(update::DownloadAddress("https://linkwarp.tessaro.example"),
            "https://linkwarp.tessaro.example/products/linkwarp/");
  EXPECT_EQ(update::VersionQuery("https://a.example/products/linkwarp/version.txt", "0.1", 4000000000u),
            "https://a.example/products/linkwarp/version.txt?ver=0.1&random=4000000000");
}

// CurlGet throws for a refused site, and RunCheck turns that into crFailure instead of letting the
// exception out.
TEST(OnlineCheckTest, PlainHttpToAnotherHostIsRefusedBeforeAnyRequest) {
  EXPECT_THROW(update::CurlGet("http://linkwarp.tessaro.example/products/linkwarp/version.txt", kNever),
               std::exception);
  const TCheckOutcome outcome = update::RunCheck("http://linkwarp.tessaro.example/products/linkwarp/version.txt",
                                                 "0.1", 1, update::CurlGet, kNever);
  EXPECT_EQ(outcome.Result, update::crFailure);
}

struct AnswerCase {
  const char* Name;
  const char* Local;
  int Status;
  std::string Body;
  update::TCheckResult Result;
  const char* Remote;
};

// One server serves all cases in turn; each Answer replaces the one before it.
TEST(OnlineCheckTest, ResultsAgainstALocalServer) {
  VersionServer server;
  // The body is trimmed of blanks and line breaks and compared without regard to case. Any
  // different version, even an older one, is crNewVersion. An empty or blank body, or any non-200
  // status, gives crRemoteUnreadable with an empty remote version, even when a version is in the
  // body. An empty local version gives crLocalUnreadable, and a body one byte over kMaxBody gives
  // crFailure.
  const AnswerCase cases[] = {
      {"same", "0.1", 200, "0.1", update::crSameVersion, "0.1"},
      {"other letter case", "1.2b", 200, "1.2B", update::crSameVersion, "1.2B"},
      {"trailing line break", "0.1", 200, "0.1\r\n", update::crSameVersion, "0.1"},
      {"surrounding blanks", "0.1", 200, " \t0.1 \n\n", update::crSameVersion, "0.1"},
      {"newer", "0.1", 200, "0.2\n", update::crNewVersion, "0.2"},
      {"older counts as well", "0.2", 200, "0.1", update::crNewVersion, "0.1"},
      {"empty body", "0.1", 200, "", update::crRemoteUnreadable, ""},
      {"blank body", "0.1", 200, " \n", update::crRemoteUnreadable, ""},
      {"error page", "0.1", 404, "<html>Not Found</html>", update::crRemoteUnreadable, ""},
      {"server error with a version", "0.1", 500, "0.2", update::crRemoteUnreadable, ""},
      {"no local version", "", 200, "0.1", update::crLocalUnreadable, ""},
      {"too long", "0.1", 200, std::string(update::kMaxBody + 1, '1'), update::crFailure, ""},
  };
  for (const AnswerCase& c : cases) {
    server.Answer(c.Status, c.Body);
    const TCheckOutcome outcome =
        update::RunCheck(update::VersionAddress(server.Site()), c.Local, 77, update::CurlGet, kNever);
    EXPECT_EQ(outcome.Result, c.Result) << c.Name;
    EXPECT_EQ(outcome.RemoteVersion, c.Remote) << c.Name;
    // In every case the outcome gives back the local version it was given.
    EXPECT_EQ(outcome.LocalVersion, c.Local) << c.Name;
  }
  const std::vector<std::string> requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  // The first request comes from the first case, with local version 0.1 and random number 77.
  EXPECT_EQ(requests.front(), "GET /products/linkwarp/version.txt?ver=0.1&random=77 HTTP/1.1");
}

TEST(OnlineCheckTest, ServerDownIsAFailure) {
  const std::string site = "http://127.0.0.1:" + std::to_string(update_test::ClosedPort());
  const TCheckOutcome outcome = update::RunCheck(update::VersionAddress(site), "0.1", 1, update::CurlGet, kNever);
  EXPECT_EQ(outcome.Result, update::crFailure);
}

// Collects the outcome the thread hands over.
struct Outcomes {
  std::mutex Lock;
  std::condition_variable Changed;
  std::optional<TCheckOutcome> Last;
  int Calls = 0;

  // The handler runs on the check thread; it stores the outcome under Lock and notifies, so the
  // test thread can wait until Calls changes.
  update::TOnlineThread::TEndHandler Handler() {
    return [this](const TCheckOutcome& outcome) {
      std::lock_guard guard(Lock);
      Last = outcome;
      ++Calls;
      Changed.notify_all();
    };
  }
};

TEST(OnlineCheckTest, ThreadHandsItsOutcomeOver) {
  VersionServer server;
  server.Answer(200, "9.9\n");
  Outcomes outcomes;
  // The third argument is the silent flag, which Silent() reads back.
  update::TOnlineThread thread(update::VersionAddress(server.Site()), "0.1", true, outcomes.Handler());
  EXPECT_TRUE(thread.Silent());
  thread.Start();
  std::unique_lock guard(outcomes.Lock);
  // The predicate guards against spurious wake-ups; wait_for gives up after 30 s and returns
  // false.
  ASSERT_TRUE(outcomes.Changed.wait_for(guard, std::chrono::seconds(30), [&] { return outcomes.Calls == 1; }));
  EXPECT_EQ(outcomes.Last->Result, update::crNewVersion);
  EXPECT_EQ(outcomes.Last->RemoteVersion, "9.9");
}

TEST(OnlineCheckTest, TerminatedCheckEndsWithoutAnOutcome) {
  VersionServer server;
  server.Stall();
  Outcomes outcomes;
  {
    update::TOnlineThread thread(update::VersionAddress(server.Site()), "0.1", false, outcomes.Handler());
    thread.Start();
    // Until the request is waiting for its answer.
    for (int look = 0; look < 3000 && server.Requests().empty(); ++look)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.Requests().size(), 1u);
  }  // terminates and joins while the server still holds the answer back
  std::lock_guard guard(outcomes.Lock);
  // The handler was never called, not even with a failure.
  EXPECT_EQ(outcomes.Calls, 0);
}

}  // namespace
