#pragma once
// One way to report a failure that must not reach the caller: callbacks, queued UI tasks,
// deferred work and background loops log it at level E with its stack trace and go on.
#include <string_view>

namespace toolkit {

/// Logs the exception being handled, after `context`; call only inside a catch block.
void log_current_failure(std::string_view context);

} // namespace toolkit
