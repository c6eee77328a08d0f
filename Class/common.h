#pragma once

namespace vxh {

// Sets up the root logger once per process: DEBUG to stderr with the logger's
// name when debug_mode, else INFO appended to ./log.txt. A second call does nothing.
void configure_logging(bool debug_mode = false);

} // namespace vxh
