# Writes the BPF object INPUT as a C++ byte array into OUTPUT, so the library carries its own
# programs and needs no file at run time. Run with cmake -DINPUT=... -DOUTPUT=... -P.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REPEAT "0x..," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}"
"// Generated from intercept.bpf.c at build time; do not edit.
#include \"driver/linux/InterceptObject.h\"

namespace driver::linux_binding {
namespace {
alignas(8) const unsigned char kBytes[] = {
${bytes}
};
}  // namespace

std::span<const unsigned char> InterceptObject() noexcept { return {kBytes, ${size}}; }

}  // namespace driver::linux_binding
")
