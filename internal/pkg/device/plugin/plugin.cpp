#include "internal/pkg/device/plugin/plugin.h"

#include "internal/pkg/device/plugin/runtime_spec_editor.h"

namespace ow::device::plugin {

// Out of line so that each interface's vtable lives in this library.
DevicePlugin::~DevicePlugin() = default;
Loader::~Loader() = default;
RuntimeSpecEditor::~RuntimeSpecEditor() = default;

}  // namespace ow::device::plugin
