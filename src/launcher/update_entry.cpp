#include "launcher/update_entry.h"

#include "frame/log.h"

namespace launcher {

bool start_update_process(MainDialog&, UpdateOrigin origin, BundleRow*) {
    frame::w("Updates are not available yet; update request", static_cast<int>(origin), "ignored");
    return false;
}

} // namespace launcher
