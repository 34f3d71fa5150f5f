#pragma once
// The component base belongs to the bundle model below this layer; the component classes here
// name it, and its errors, as their own.
#include "sw_bundle/sw_control.h"

namespace control {

using Json = nlohmann::ordered_json;
using sw_bundle::checked_folder_name;
using sw_bundle::ComponentRecordError;
using sw_bundle::DriskUpdateI;
using sw_bundle::dummy_ui;
using sw_bundle::InstallError;
using sw_bundle::InstallOutcome;
using sw_bundle::kNoInformation;
using sw_bundle::NotImplementedError;
using sw_bundle::stored_file_name;
using sw_bundle::SwControl;
using toolkit::version;

} // namespace control
