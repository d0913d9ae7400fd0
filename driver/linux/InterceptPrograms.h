#pragma once

#include <cstdint>
#include <memory>

struct bpf_object;

namespace driver::linux_binding {

// What the programs of one intercepted interface need to know; see bpf/intercept_config.h.
struct InterceptSettings {
  int InterfaceIndex = 0;  // X
  int KernelEndIndex = 0;  // K
  std::uint32_t InjectionMark = 0;
  std::uint32_t OutgoingMark = 0;
  std::uint32_t IncomingMark = 0;
  bool CaptureOutgoing = true;
  bool CaptureIncoming = true;
};

// The interception programs of one interface, loaded into the kernel from the embedded object,
// with their own configuration map. Owns the loaded object; attaching is the caller's (TcxLink).
class InterceptPrograms {
 public:
  // Throws platform::Error naming the libbpf step and the kernel's reason.
  InterceptPrograms();
  ~InterceptPrograms();
  InterceptPrograms(const InterceptPrograms&) = delete;
  InterceptPrograms& operator=(const InterceptPrograms&) = delete;

  // Takes effect for the next frame; throws SystemError("bpf_map_update_elem").
  void Configure(const InterceptSettings& settings);

  int InterfaceEgress() const noexcept { return xEgress_; }
  int InterfaceIngress() const noexcept { return xIngress_; }
  int KernelEndIngress() const noexcept { return kIngress_; }
  int UserEndIngress() const noexcept { return uIngress_; }

 private:
  struct ObjectCloser {
    void operator()(bpf_object* object) const noexcept;
  };
  std::unique_ptr<bpf_object, ObjectCloser> object_;
  int configMap_ = -1;
  int xEgress_ = -1;
  int xIngress_ = -1;
  int kIngress_ = -1;
  int uIngress_ = -1;
};

}  // namespace driver::linux_binding
