#pragma once

// The exit codes of netinfo_tcp_client: how its one connection ended.
namespace netinfo_ns_test {

enum TcpClientExit {
  kClientClosed = 1,  // the peer closed normally
  kClientOtherError = 2,
  kClientNothingHappened = 3,
  kClientCannotConnect = 4,
  kClientUnexpectedData = 5,
  kClientReset = 10,    // ECONNRESET: a reset came from the peer
  kClientAborted = 11,  // ECONNABORTED: this end was destroyed
};

}  // namespace netinfo_ns_test
