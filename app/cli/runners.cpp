// The command line's runners: what each command of the table does when it
// is typed, declared above the table in app/commands/table.hpp.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/connection.hpp"
#include "app/cli/render.hpp"
#include "app/state/printer_health.hpp"
#include "app/state/snapshot_json.hpp"
#include "build_info.hpp"

namespace agent_app::cli {

namespace {

using Json = nlohmann::json;

// The agent, for a command that takes no words of its own; the exit status
// when there are some, or when no agent answers.
std::expected<AgentConnection, int> agent_for(const Invocation& call) {
  if (!call.positional.empty()) {
    return std::unexpected(usage_error(call.word(), "unexpected argument " + call.positional[0]));
  }
  auto agent = AgentConnection::open(call);
  if (!agent) return std::unexpected(report(agent.error()));
  return std::move(*agent);
}

std::string paired_text(const std::string& shop, const std::string& device_id) {
  return "Paired with " + terminal_text(shop) + " (device " + terminal_text(device_id) + ").\n";
}

// The store that `after` has and `before` had not (a pairing that replaced an
// earlier one of the same store keeps its place but gets a new device id).
// A browser pairing ends on the agent's side, in a snapshot; nothing answers
// with the store it added.
std::optional<ShopSummary> new_store(const UiState& before, const UiState& after) {
  std::set<std::string> old;
  for (const auto& shop : before.shops) old.insert(shop.device_id);
  for (const auto& shop : after.shops) {
    if (!old.contains(shop.device_id)) return shop;
  }
  return std::nullopt;
}

// The agent's state as it sent it and as read, for a command that shows it;
// the exit status when it cannot be had.
struct Current {
  std::string json;
  UiState state;
};

std::expected<Current, int> current_state(const Invocation& call) {
  auto agent = agent_for(call);
  if (!agent) return std::unexpected(agent.error());
  auto answer = agent->call("get_state");
  if (!answer) return std::unexpected(report(answer.error()));
  auto state = read_state(answer->text);
  if (!state) return std::unexpected(report(state.error()));
  return Current{std::move(answer->text), std::move(*state)};
}

// Six ASCII digits, blanks around them allowed (the agent trims them).
bool is_pairing_code(std::string_view code) {
  const auto first = code.find_first_not_of(" \t");
  const auto last = code.find_last_not_of(" \t");
  if (first == std::string_view::npos) return false;
  code = code.substr(first, last - first + 1);
  return code.size() == 6 && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
}

// An http(s) address with a host: the agent itself refuses plain http to
// anything but this computer, with its reason.
bool is_web_address(std::string_view url) {
  const auto lower_prefix = [url](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  const std::size_t scheme = lower_prefix("https://") ? 8 : lower_prefix("http://") ? 7 : 0;
  if (scheme == 0) return false;
  const char host_start = url[scheme];
  return host_start != '/' && host_start != '?' && host_start != '#' && host_start != ' ';
}

int pair_by_code(AgentConnection& agent, Json args) {
  args.erase("shop");
  auto answer = agent.call("pair", args);
  if (!answer) return report(answer.error());
  auto paired = pair_answer_from_json(answer->text);
  if (!paired) return failed("the agent sent an unreadable answer (" + paired.error() + ")");
  out(paired_text(paired->new_pairing.shop, paired->new_pairing.device_id));
  return exit_ok;
}

int pair_by_shop(AgentConnection& agent, Json args) {
  args.erase("code");
  auto before = agent.call_for_state("get_state");
  if (!before) return report(before.error());
  auto started = agent.call_for_state("pair_via_browser", args);
  if (!started) return report(started.error());
  const PairingFlow& pairing = started->pairing;
  out("To connect this computer, open this link in a browser where you are logged in to the store's admin:\n\n  " +
      terminal_text(pairing.browser_url.value_or("")) + "\n\nand check that the page shows the code  " +
      terminal_text(pairing.user_code.value_or("")) + "\n\nWaiting for approval (Ctrl-C cancels)...\n");

  auto cancel = [&agent] {
    // The flow ends at the agent and is withdrawn at the store.
    clear_interrupt();
    (void)agent.call("cancel_browser_pair");
    err("Pairing cancelled.\n");
    return exit_failed;
  };
  if (interrupted()) return cancel();
  if (auto watching = agent.call("watch"); !watching) return interrupted() ? cancel() : report(watching.error());
  for (;;) {
    auto snapshot = agent.next_state();
    if (!snapshot) return interrupted() ? cancel() : report(snapshot.error());
    const PairingFlow& flow = snapshot->state.pairing;
    // A browser that could not be opened here is expected on a server: the
    // link above is the way, and the flow keeps polling.
    if (flow.state == PairingState::waiting || (flow.state == PairingState::error && flow.browser_url)) continue;
    if (flow.state == PairingState::error) return failed(terminal_text(flow.error.value_or("")));
    if (auto added = new_store(*before, snapshot->state)) {
      out(paired_text(added->shop, added->device_id));
      return exit_ok;
    }
    return failed("the browser pairing was cancelled");
  }
}

}  // namespace

int run::status(Invocation& call) {
  auto current = current_state(call);
  if (!current) return current.error();
  out(call.flags.contains("--json") ? terminal_json(current->json) + "\n"
                                    : status_text(current->state, style_for(STDOUT_FILENO)));
  return exit_ok;
}

int run::watch(Invocation& call) {
  catch_interrupts();
  auto agent = agent_for(call);
  if (!agent) return agent.error();
  if (auto started = agent->call("watch"); !started) return report(started.error());
  const bool json = call.flags.contains("--json");
  const Style s = style_for(STDOUT_FILENO);
  std::optional<UiState> previous;
  for (;;) {
    // A quiet agent gives no write that would fail: whether the reader of a
    // pipe has gone is looked at every so often as well.
    auto snapshot = agent->next_state(call.timings.watch_reader_check);
    if (!snapshot) {
      // Ctrl-C is the normal way out of watching, and so is the end of
      // whoever reads the output.
      if (interrupted()) return exit_ok;
      if (snapshot.error().status == timed_out) {
        if (reader_gone(STDOUT_FILENO)) return exit_ok;
        continue;
      }
      return report(snapshot.error());
    }
    if (json) {
      if (!out(terminal_json(snapshot->json) + "\n")) return exit_ok;
    } else {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const std::string stamp = s.dim(clock_time(static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(now).count()))) +
                                "  ";
      for (const auto& line : changes(previous ? &*previous : nullptr, snapshot->state, s)) {
        if (!out(stamp + line + "\n")) return exit_ok;
      }
    }
    previous = std::move(snapshot->state);
  }
}

int run::pair(Invocation& call) {
  const bool code = call.values.contains("--code");
  const bool shop = call.values.contains("--shop");
  if (call.positional.empty() && code == shop)
    return usage_error(call.word(), "give either --code CODE or --shop SHOP");
  // Mistakes in the words are told here, before the agent is asked.
  if (code && !is_pairing_code(call.values["--code"])) {
    return usage_error(call.word(), "the code must be the 6 digits shown on the dashboard, not " +
                                        terminal_text(call.values["--code"]));
  }
  if (auto server = call.values.find("--server"); server != call.values.end() && !is_web_address(server->second)) {
    return usage_error(call.word(), "--server must be an https:// address, not " + terminal_text(server->second));
  }
  catch_interrupts();
  auto agent = agent_for(call);
  if (!agent) return agent.error();
  return code ? pair_by_code(*agent, call.args) : pair_by_shop(*agent, call.args);
}

int run::unpair(Invocation& call) {
  if (call.positional.size() != 1) return usage_error(call.word(), "name one store (its address or device id)");
  const std::string& wanted = call.positional[0];
  auto agent = AgentConnection::open(call);
  if (!agent) return report(agent.error());
  auto state = agent->call_for_state("get_state");
  if (!state) return report(state.error());
  std::vector<ShopSummary> matches;
  for (const auto& shop : state->shops) {
    if (shop.device_id == wanted || shop.shop == wanted ||
        shop.shop == wanted + std::string(agent_core::build::shop_suffix)) {
      matches.push_back(shop);
    }
  }
  if (matches.empty())
    return failed("no connected store matches \"" + terminal_text(wanted) + "\" (see \"crateblossom-print status\")");
  if (matches.size() > 1) {
    std::string ids;
    for (const auto& m : matches) ids += "\n  " + terminal_text(m.device_id) + "  " + terminal_text(m.api_base);
    return failed("\"" + terminal_text(wanted) +
                  "\" is connected more than once; name the device id to disconnect:" + ids);
  }
  auto done = agent->call("unpair", {{"deviceId", matches[0].device_id}});
  if (!done) return report(done.error());
  out("Unpaired " + terminal_text(matches[0].shop) + ".\n");
  return exit_ok;
}

int run::printers(Invocation& call) {
  auto current = current_state(call);
  if (!current) return current.error();
  const std::vector<PrinterInfo>& printers = current->state.printers;
  if (call.flags.contains("--json")) {
    out(terminal_json(to_json(printers)) + "\n");
  } else if (printers.empty()) {
    err("No printers found yet (the agent lists them once a store is connected).\n");
  } else {
    // Name, default mark and state, tab-separated; the state column is left
    // out while the agent has not asked the spooler yet.
    for (const auto& printer : printers) {
      std::string line = terminal_text(printer.name) + (printer.is_default ? "\t(default)" : "");
      if (printer.state != PrinterCondition::unknown) {
        line += std::string(printer.is_default ? "" : "\t") + "\t" + terminal_text(printer_state_words(printer));
      }
      out(line + "\n");
    }
  }
  return exit_ok;
}

int run::test_page(Invocation& call) {
  auto agent = agent_for(call);
  if (!agent) return agent.error();
  auto done = agent->call("test_print", call.args);
  if (!done) return report(done.error());
  // The agent answers the printer it used (the store's or the spooler's
  // default when none was named).
  const Json answer = Json::parse(done->text, nullptr, false);
  std::string printer;
  if (answer.is_object() && answer.contains("printer") && answer["printer"].is_string()) {
    printer = answer["printer"].get<std::string>();
  }
  out(printer.empty() ? std::string("Test page sent to the default printer.\n")
                      : "Test page sent to " + terminal_text(printer) + ".\n");
  return exit_ok;
}

int run::update(Invocation& call) {
  catch_interrupts();
  auto agent = agent_for(call);
  if (!agent) return agent.error();
  auto asked = agent->call_for_state("check_for_updates");
  if (!asked) return report(asked.error());
  if (auto watching = agent->call("watch"); !watching) return report(watching.error());
  const auto deadline = std::chrono::steady_clock::now() + call.timings.update_patience;
  // The answer shows "checking" (or a download already under way); from then
  // on only the update loop changes the state, so the first outcome state is
  // that of this check, even when it came before the watch started.
  UpdateStatus update = asked->update;
  for (;;) {
    const std::string version = terminal_text(update.version.value_or(""));
    // "idle" is no outcome: a check on request ends in one of the states
    // below, and the loop may pass through idle (the end of an earlier
    // check's "up to date") before it takes this request.
    switch (update.state) {
      case UpdateState::uptodate:
        out("Crateblossom Print " + std::string(agent_core::build::version) + " is up to date.\n");
        return exit_ok;
      case UpdateState::downloading:
        out("Version " + version +
            " is available and is being downloaded. The agent installs it once no store is in the middle of a job, "
            "then restarts.\n");
        return exit_ok;
      case UpdateState::installing:
        out("Version " + version + " is being installed; the agent restarts when it is done.\n");
        return exit_ok;
      case UpdateState::error:
        return failed(terminal_text(update.error.value_or("")));
      case UpdateState::package_managed:
        out(std::string(package_manager_text) + "\n");
        return exit_ok;
      case UpdateState::idle:
      case UpdateState::checking:
        break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto next = agent->next_state(left);
    if (!next) {
      if (next.error().status == timed_out) break;
      return interrupted() ? exit_failed : report(next.error());
    }
    update = next->state.update;
  }
  out("The update check is still running; \"crateblossom-print status\" shows how it ends.\n");
  return exit_ok;
}

int run::autostart(Invocation& call) {
  if (call.positional.size() > 1) return usage_error(call.word(), "expected on or off");
  std::optional<bool> enable;
  if (call.positional.size() == 1) {
    if (call.positional[0] == "on") {
      enable = true;
    } else if (call.positional[0] == "off") {
      enable = false;
    } else {
      return usage_error(call.word(), "expected on or off, not " + call.positional[0]);
    }
  }
  auto agent = AgentConnection::open(call);
  if (!agent) return report(agent.error());
  if (!enable) {
    auto state = agent->call_for_state("get_state");
    if (!state) return report(state.error());
    out(std::string(state->autostart ? "on" : "off") + "\n");
    return exit_ok;
  }
  auto result = agent->call("set_autostart", {{"enabled", *enable}});
  if (!result) return report(result.error());
  out(result->text == "true" ? "Crateblossom Print starts at sign-in.\n"
                             : "Crateblossom Print no longer starts at sign-in.\n");
  return exit_ok;
}

}  // namespace agent_app::cli
