// What the installer reads from a release mirror and from a bundle folder: the channel document,
// the manifest and the installed-state file. Whatever reads must survive the checks, and a state
// written back must read as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/installed_state.h"
#include "update/release_documents.h"
#include "update/release_fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto channel = update::parse_signed_channel(text)) {
    (void)update::verify_signed_channel(*channel, update::trusted_release_keys(), 1'800'000'000);
    (void)update::select_channel({*channel, *channel});
  }
  if (auto manifest = update::parse_manifest(text)) (void)update::package_sha256(manifest->files);
  if (auto state = update::parse_installed_state(text)) {
    auto again = update::parse_installed_state(update::installed_state_json(*state));
    if (!again || !(*again == *state)) std::abort();
  }
  return 0;
}
