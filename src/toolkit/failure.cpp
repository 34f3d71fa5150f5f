/*
 * Logs the exception now being handled as one error entry after `context`.
 */
#include "toolkit/failure.h"

#include "frame/errors.h"
#include "frame/log.h"

namespace toolkit {

void log_current_failure(std::string_view context) {
    frame::e(context, "with stack trace:", frame::describe_current_exception());
}

} // namespace toolkit
