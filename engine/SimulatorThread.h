#pragma once

#include <functional>
#include <string>

#include "platform/Thread.h"

namespace engine {

// Receives "Error occured in <class>: <message>" from a failing engine thread. A sink hands the
// text over and returns at once (TErrorMailbox): the thread that calls it may be the one Stop is
// joining, so a sink that waited for the window would deadlock.
using TErrorSink = std::function<void(const std::string&)>;

// The base of every engine thread: it waits on its work signal and its stop event without a time
// limit, and a failure that ends Execute is reported with the class name.
class TSimulatorThread : public platform::Thread {
 public:
  TSimulatorThread(std::string className, TErrorSink sink);

  const std::string& ClassName() const noexcept { return Name(); }
  void ReportError(const std::string& message) noexcept;

 protected:
  void OnFailure(std::exception_ptr failure) noexcept override;

 private:
  TErrorSink sink_;
};

// The text of an exception for ReportError.
std::string FailureText(std::exception_ptr failure);

}  // namespace engine
