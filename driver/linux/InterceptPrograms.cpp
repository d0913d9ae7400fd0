/*
 * Loads the embedded BPF object into the kernel, then finds its configuration map and four
 * programs by name and keeps their descriptors. A missing map or program throws during
 * construction. Configure writes the whole configuration as the single entry at key 0.
 */
#include "driver/linux/InterceptPrograms.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cerrno>
#include <string>

#include "driver/linux/InterceptObject.h"
#include "driver/linux/bpf/intercept_config.h"
#include "platform/SystemError.h"

namespace driver::linux_binding {
namespace {

// Yields -1 when the program is absent or has no descriptor, and either case throws with the
// program's name.
int ProgramFd(bpf_object* object, const char* name) {
  bpf_program* program = bpf_object__find_program_by_name(object, name);
  const int fd = program != nullptr ? bpf_program__fd(program) : -1;
  if (fd < 0) throw platform::Error(std::string("BPF program ") + name + " missing from the interception object");
  return fd;
}

}  // namespace

// Closing the object also releases the programs and map it loaded.
void InterceptPrograms::ObjectCloser::operator()(bpf_object* object) const noexcept { bpf_object__close(object); }

InterceptPrograms::InterceptPrograms() {
  const auto image = InterceptObject();
  bpf_object_open_opts options{};
  // libbpf reads sz to learn how much of the options struct the caller filled.
  options.sz = sizeof options;
  options.object_name = "linkwarp_intercept";
  object_.reset(bpf_object__open_mem(image.data(), image.size(), &options));
  // libbpf 1.x reports failures through errno and a null object.
  if (!object_) platform::ThrowSystemError("bpf_object__open_mem");
  // bpf_object__load returns a negative errno, so it is negated for SystemError.
  if (const int error = bpf_object__load(object_.get()); error < 0) {
    throw platform::SystemError("bpf_object__load", -error);
  }
  bpf_map* map = bpf_object__find_map_by_name(object_.get(), "lw_config");
  configMap_ = map != nullptr ? bpf_map__fd(map) : -1;
  if (configMap_ < 0) throw platform::Error("BPF map lw_config missing from the interception object");
  xEgress_ = ProgramFd(object_.get(), "x_egress");
  xIngress_ = ProgramFd(object_.get(), "x_ingress");
  kIngress_ = ProgramFd(object_.get(), "k_ingress");
  uIngress_ = ProgramFd(object_.get(), "u_ingress");
}

InterceptPrograms::~InterceptPrograms() = default;

void InterceptPrograms::Configure(const InterceptSettings& settings) {
  // Zero-initialised, so any field not set here reaches the programs as 0.
  intercept_config config{};
  config.x_ifindex = static_cast<__u32>(settings.InterfaceIndex);
  config.k_ifindex = static_cast<__u32>(settings.KernelEndIndex);
  config.injection_mark = settings.InjectionMark;
  config.outgoing_mark = settings.OutgoingMark;
  config.incoming_mark = settings.IncomingMark;
  config.capture = (settings.CaptureOutgoing ? INTERCEPT_CAPTURE_OUTGOING : 0u) |
                   (settings.CaptureIncoming ? INTERCEPT_CAPTURE_INCOMING : 0u);
  // BPF_ANY creates or replaces the one entry, so calling again simply overwrites the whole
  // configuration.
  const __u32 key = 0;
  if (bpf_map_update_elem(configMap_, &key, &config, BPF_ANY) < 0) {
    platform::ThrowSystemError("bpf_map_update_elem");
  }
}

}  // namespace driver::linux_binding
