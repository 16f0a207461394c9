// Compiled into every program that shows windows, in sanitizer builds only.
//
// Mesa's software GL driver is loaded when a GL context is first made on the X display and unloaded again
// when the display closes. Blocks that the driver allocated and holds only from its own static data then
// look lost to LeakSanitizer, which reports them with no usable stack (the driver's code is gone by then),
// so they can neither be told apart from a leak of ours nor suppressed by name. Keeping the driver loaded
// for the life of the process keeps those blocks reachable.

#include <dlfcn.h>

namespace {

const bool kGlDriverKept = [] {
    // No driver at that path (another platform or layout): nothing to keep.
    return dlopen(QARN_GL_DRIVER_PATH, RTLD_LAZY | RTLD_NODELETE) != nullptr;
}();

} // namespace
