#pragma once

// The macOS activation policy: a regular application (Dock icon, menu bar)
// while the window is shown, an accessory one while it is hidden. Other
// systems have nothing to switch.

namespace cb_shell {

enum class ActivationPolicy { Regular, Accessory };

// Failures are ignored: the next switch tries again.
void set_activation_policy(ActivationPolicy policy);

}  // namespace cb_shell
