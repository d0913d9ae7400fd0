#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The daemon's four tunables, read once at start from its parameters file (`NAME=number` lines).
//
// File rules, chosen to behave like the registry values they stand for:
// - surrounding blanks of a line, of the name and of the value are ignored; a leading UTF-8 byte
//   order mark too;
// - an empty line and a line whose first non-blank character is '#' are skipped silently; a '#'
//   after a value is not a comment, so such a value is not a number;
// - names match without regard to ASCII case, as registry value names do;
// - a value is a DWORD: decimal, or hexadecimal with "0x", from 0 to 4294967295; anything else
//   (a sign, a fraction, text, empty) is ignored and the value keeps its default or earlier value;
// - an unknown name, a line without '=', an ignored value and a name given again are reported as
//   warnings; for a repeated name the last valid line applies and the earlier one is reported.
// Nothing in the file can stop the daemon: every problem is a warning.
namespace driver {

struct Parameters {
  std::uint32_t MTUDecrement = 0;  // taken off every MTU and maximum size the daemon reports
  std::uint32_t StartupMode = 0;   // mode of a newly attached adapter, and after the last client
  std::uint32_t PoolSize = 0;      // multiplier of the packet pool, see PoolBufferCount
  // While any adapter is intercepted: the longest, in microseconds, an idle processor may take to
  // wake up (0: idle processors poll); above 2000000000, no limit is asked for.
  std::uint32_t WakeLatency = 0;
};

struct ParameterWarning {
  int Line;  // 1-based line of the file that was ignored
  std::string Text;
};

struct ParsedParameters {
  Parameters Values;
  std::vector<ParameterWarning> Warnings;
};

ParsedParameters ParseParameters(std::string_view text);

// Reads and parses the file at `path`. A missing file gives the defaults without a warning, as a
// missing registry key does; a file that exists but cannot be read gives the defaults and a
// warning on line 0.
ParsedParameters LoadParameters(const std::string& path);

// 0 gives 2048 buffers, otherwise 2048 for each unit of PoolSize up to 10.
std::size_t PoolBufferCount(std::uint32_t poolSize) noexcept;

}  // namespace driver
