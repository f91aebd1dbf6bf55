#include "host/backend_factory.h"

#include <memory>
#include <string>

#include "host/model_backend.h"
#include "host/x11_host_backend.h"

namespace host {

core::Result<SessionDevicesFactory> make_backend(std::string_view name) {
  if (name == "model") return model_devices({}, std::make_shared<ModelRecord>());
  if (name == "model-black") {
    ModelOptions options;
    options.solid_rgb = 0x000000;
    return model_devices(options, std::make_shared<ModelRecord>());
  }
  if (name == "x11") return x11_devices({});
  return core::not_found("unknown host backend: " + std::string(name));
}

}  // namespace host
