#include "shell/qt/activation_policy.hpp"

#ifdef __APPLE__
#include <objc/message.h>
#include <objc/runtime.h>
#endif

namespace cb_shell {

#ifdef __APPLE__
void set_activation_policy(ActivationPolicy policy) {
  // [[NSApplication sharedApplication] setActivationPolicy:] through the
  // Objective-C runtime, so this file stays plain C++. The values are
  // NSApplicationActivationPolicyRegular (0) and ...Accessory (1).
  Class cls = objc_getClass("NSApplication");
  if (cls == nullptr) return;
  using SharedFn = id (*)(Class, SEL);
  using SetPolicyFn = signed char (*)(id, SEL, long);
  id app = reinterpret_cast<SharedFn>(objc_msgSend)(cls, sel_registerName("sharedApplication"));
  if (app == nullptr) return;
  const long value = policy == ActivationPolicy::Regular ? 0 : 1;
  reinterpret_cast<SetPolicyFn>(objc_msgSend)(app, sel_registerName("setActivationPolicy:"), value);
}
#else
void set_activation_policy(ActivationPolicy) {}
#endif

}  // namespace cb_shell
