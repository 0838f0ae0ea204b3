// Stands in front of the unwinder's two entry points that start an unwind.
// A definition in the executable comes first in the dynamic lookup, so the
// C++ runtime's calls reach these (a sanitizer's own stand-in, if any, is
// the next definition and is called in turn).
#include "runtime_test/unwinds.hpp"

#include <dlfcn.h>
#include <unwind.h>

#include <cstdio>
#include <cstdlib>

namespace {

thread_local std::uint64_t started = 0;

using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);

Raise next_of(const char* name) {
    auto* found = dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "runtime_test_unwinds: no %s to forward to\n", name);
        std::abort();
    }
    return reinterpret_cast<Raise>(found);
}

}  // namespace

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
    static const Raise next = next_of("_Unwind_RaiseException");
    ++started;
    return next(exception);
}

extern "C" _Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception) {
    static const Raise next = next_of("_Unwind_Resume_or_Rethrow");
    ++started;
    return next(exception);
}

namespace drive {

std::uint64_t unwinds() { return started; }

}  // namespace drive
