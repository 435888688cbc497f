// The argument checks of the window's command dispatcher.
//
// Input: the command name, a newline, the JSON argument text (empty means
// null). Properties: a call is answered at most once, and at once whenever it
// is refused or is a synchronous command; an unknown name is refused as such;
// a known command is refused exactly when its arguments break its table below,
// with the "invalid args for command <name>: " text.
//
// Task commands with good arguments are spawned on a runtime that has no
// threads running it, so their bodies (network, spooler) never start here;
// they are dropped with the runtime after each input.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/dispatch.hpp"
#include "app/shell.hpp"
#include "app/state/state.hpp"
#include "core/credentials.hpp"
#include "core/runtime/runtime.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using Json = nlohmann::json;

// Records what the dispatcher asks of the desktop and succeeds.
class QuietShell final : public agent_app::Shell {
 public:
  std::expected<bool, std::string> autostart_enabled() override { return enabled; }
  std::expected<void, std::string> set_autostart(bool on) override {
    enabled = on;
    return {};
  }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  void show_main_window() override {}
  std::expected<void, std::string> restart() override { return std::unexpected(std::string("not here")); }
  bool enabled = false;

 protected:
  void deliver_to_window(std::string_view, const std::string&) override {}
};

enum class Kind { Required, Optional };
struct Key {
  const char* name;
  Kind kind;
  bool boolean;  // a string otherwise
};
struct Command {
  std::string_view name;
  bool synchronous;
  std::vector<Key> keys;
};

const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {"get_state", true, {}},
      {"pair", false, {{"code", Kind::Required, false}, {"apiBase", Kind::Optional, false}}},
      {"pair_via_browser", false, {{"shop", Kind::Required, false}, {"apiBase", Kind::Optional, false}}},
      {"open_pairing_url", true, {}},
      {"cancel_browser_pair", true, {}},
      {"unpair", false, {{"deviceId", Kind::Required, false}}},
      {"test_print", false, {{"printer", Kind::Optional, false}, {"deviceId", Kind::Optional, false}}},
      {"set_autostart", true, {{"enabled", Kind::Required, true}}},
      {"check_for_updates", true, {}},
  };
  return commands;
}

// Whether the arguments fit the command's table: an object or null, every
// required key present (not null) with its type, every optional key missing,
// null or of its type. Other keys are ignored.
bool fits(const Command& command, const Json& args) {
  if (!args.is_null() && !args.is_object()) return false;
  for (const auto& key : command.keys) {
    const auto it = args.is_object() ? args.find(key.name) : args.end();
    const bool absent = !args.is_object() || it == args.end() || it->is_null();
    if (absent) {
      if (key.kind == Kind::Required) return false;
      continue;
    }
    if (key.boolean ? !it->is_boolean() : !it->is_string()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [name, args_text] = fuzz::split_two(fuzz::as_text(data, size));
  Json args;
  if (!args_text.empty()) {
    args = Json::parse(args_text.begin(), args_text.end(), nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) return 0;  // the window only ever sends JSON
  }

  agent_core::Runtime runtime(/*io_threads=*/0, /*blocking_threads=*/1);
  QuietShell shell;
  agent_core::MemoryCredentialStore credentials;
  agent_app::App app{
      agent_app::AppState("/nonexistent/crateblossom-fuzz/config.json", "crateblossom-fuzz", agent_core::Config{}),
      runtime,
      shell,
      credentials,
      [] { return std::shared_ptr<const agent_core::PrintBackend>(); },
      {}};

  auto answers = std::make_shared<std::vector<agent_app::CommandAnswer>>();
  agent_app::dispatch(app, name, args,
                      [answers](agent_app::CommandAnswer answer) { answers->push_back(std::move(answer)); });

  const Command* command = nullptr;
  for (const auto& c : table())
    if (c.name == name) command = &c;
  if (command == nullptr) {
    FUZZ_CHECK(answers->size() == 1);
    FUZZ_CHECK(!answers->front().has_value());
    FUZZ_CHECK(answers->front().error() == "unknown command: " + std::string(name));
    return 0;
  }
  if (!fits(*command, args)) {
    FUZZ_CHECK(answers->size() == 1);
    FUZZ_CHECK(!answers->front().has_value());
    FUZZ_CHECK(answers->front().error().starts_with("invalid args for command " + std::string(name) + ": "));
    return 0;
  }
  if (command->synchronous) {
    FUZZ_CHECK(answers->size() == 1);
    // open_pairing_url is refused without a pairing in progress; the others answer.
    FUZZ_CHECK(answers->front().has_value() == (name != "open_pairing_url"));
    if (name == "set_autostart") FUZZ_CHECK(shell.enabled == args["enabled"].get<bool>());
  } else {
    FUZZ_CHECK(answers->empty());
  }
  return 0;
}
