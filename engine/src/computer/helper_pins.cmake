# Writes the helper digests of this build: cmake -DLAUNCHER=... -DWORKER=... -DOUT=... -P helper_pins.cmake
file(SHA256 ${LAUNCHER} launcher)
file(SHA256 ${WORKER} worker)
set(text "// Written by the build from the helper files in pellakin-helpers/.
#include \"engine/src/computer/helper_pins.hpp\"

namespace pellakin::computer {

std::optional<core::HelperPin> built_helper_pin() {
#if defined(__x86_64__)
  return core::HelperPin{\"x86_64\", {\"${launcher}\"}, {\"${worker}\"}};
#elif defined(__aarch64__)
  return core::HelperPin{\"aarch64\", {\"${launcher}\"}, {\"${worker}\"}};
#else
  return std::nullopt;
#endif
}

}  // namespace pellakin::computer
")
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
