/*
 * Defines the shared silent progress target and the default end-of-update handler.
 */
#include "sw_bundle/update_ui.h"

#include "frame/log.h"

namespace sw_bundle {

DummyUpdateUI dummy_ui;

void DriskUpdateI::update_complete(const std::string& status) {
    frame::d(status);
}

} // namespace sw_bundle
