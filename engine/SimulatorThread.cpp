#include "engine/SimulatorThread.h"

#include <exception>

namespace engine {

TSimulatorThread::TSimulatorThread(std::string className, TErrorSink sink)
    : Thread(std::move(className)), sink_(std::move(sink)) {}

void TSimulatorThread::ReportError(const std::string& message) noexcept {
  if (!sink_) return;
  try {
    sink_("Error occured in " + ClassName() + ": " + message);
  } catch (...) {
    // A sink that fails has nowhere to report to; the thread ends either way.
  }
}

void TSimulatorThread::OnFailure(std::exception_ptr failure) noexcept { ReportError(FailureText(failure)); }

std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace engine
