#pragma once

#include <span>

namespace driver::linux_binding {

// The compiled BPF object of bpf/intercept.bpf.c, embedded at build time.
std::span<const unsigned char> InterceptObject() noexcept;

}  // namespace driver::linux_binding
