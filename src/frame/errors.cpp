#include "frame/errors.h"

#include "platform/os.h"

#include <typeinfo>
#if __has_include(<cxxabi.h>)
#include <cstdlib>
#include <cxxabi.h>
#define KOLVRANE_HAS_CXXABI 1
#endif

namespace frame {

KolvraneError::KolvraneError(const std::string& message)
    : std::runtime_error(message), m_frames(platform::capture_stack(2)) {}

std::string KolvraneError::trace() const {
    return platform::describe_stack(m_frames);
}

std::string exception_type_name(const std::exception& e) {
    const char* raw = typeid(e).name();
#ifdef KOLVRANE_HAS_CXXABI
    int status = 0;
    // Given no buffer, the call allocates one with malloc, so it must be released with free. If it
    // fails, the raw name is returned below.
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        std::string out(demangled);
        std::free(demangled);
        return out;
    }
#endif
    return raw;
}

std::string describe_exception(const std::exception& e) {
    std::string out = exception_type_name(e) + ": " + e.what();
    if (auto* ours = dynamic_cast<const KolvraneError*>(&e))
        if (const std::string trace = ours->trace(); !trace.empty())
            out += "\nTraceback (innermost first):\n" + trace;
    return out;
}

std::string describe_current_exception() {
    try {
        // A bare throw rethrows the exception being handled so that its type can be matched; with
        // none in flight it would end the process.
        throw;
    } catch (const std::exception& e) {
        return describe_exception(e);
    } catch (...) {
        return "unknown exception";
    }
}

std::string exception_message(std::exception_ptr error) {
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace frame
