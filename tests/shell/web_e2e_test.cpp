// The agent's window used the way a merchant uses it: the real program on a
// private X display, its page driven over DevTools by clicking the real
// buttons and typing into the real fields, against the fake store and a
// private CUPS spooler. What the test reads back is what a person would see on
// screen, what the spooler printed, the files the agent wrote and the requests
// the store received.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_info.hpp"
#include "core/config.hpp"
#include "tests/shell/desktop_harness.hpp"
#include "tests/support/combined_store.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/job_store.hpp"
#include "tests/support/pairing_store.hpp"
#include "tests/support/store_sim.hpp"

namespace {

using namespace shell_test;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Generous: a loaded two-core machine may take many seconds to start the web
// engine or to answer one DevTools call.
constexpr auto page_timeout = 90s;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Small helpers evaluated in the page before each step. They act only through
// what is on screen: a button is found by its visible text and refused when it
// is disabled, a field is typed into with the input event Preact listens to,
// and screen() reads back what a person would see.
constexpr const char* page_helpers = R"js(
const text = (el) => (el ? el.textContent.replace(/\s+/g, ' ').trim() : null);
const button = (label) => [...document.querySelectorAll('button')].find((b) => text(b) === label);
const click = (label) => {
  const b = button(label);
  if (!b) throw new Error(`no button "${label}" on screen`);
  if (b.disabled) throw new Error(`button "${label}" is disabled`);
  b.click();
  return true;
};
const fill = (selector, value) => {
  const field = document.querySelector(selector);
  if (!field) throw new Error(`no field ${selector} on screen`);
  if (field.disabled) throw new Error(`field ${selector} is disabled`);
  field.focus();
  field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  return field.value;
};
const tick = (labelText) => {
  const label = [...document.querySelectorAll('label')].find((l) => text(l) === labelText);
  const box = label && label.querySelector('input[type=checkbox]');
  if (!box) throw new Error(`no checkbox "${labelText}" on screen`);
  if (box.disabled) throw new Error(`checkbox "${labelText}" is disabled`);
  box.click();
  return true;
};
const tone = (el) => (el ? ([...el.classList].find((c) => c.startsWith('pill--')) || '').slice(6) : null);
const field = (selector) => {
  const el = document.querySelector(selector);
  return el ? { value: el.value, disabled: el.disabled } : null;
};
const screen = () => {
  const main = document.querySelector('main.app');
  if (!main) return { view: 'none' };
  const sections = {};
  for (const s of main.querySelectorAll('section')) sections[text(s.querySelector('h2'))] = s;
  const jobs = sections['Recent jobs'] ? [...sections['Recent jobs'].querySelectorAll('li')] : [];
  const box = main.querySelector('input[type=checkbox]');
  return {
    view: main.querySelector('.status') ? 'status' : main.querySelector('.pair') ? 'pair' : 'loading',
    subtitle: text(main.querySelector('.topbar .muted')) ?? text(main.querySelector('.pair > p.muted')),
    errors: [...main.querySelectorAll('.error')].map(text),
    shops: [...main.querySelectorAll('.shop-row')].map((row) => ({
      name: text(row.querySelector('.shop-name')),
      pill: text(row.querySelector('.pill')),
      tone: tone(row.querySelector('.pill')),
      meta: text(row.querySelector('.shop-meta .muted')),
    })),
    jobs: jobs.map((li) => ({
      status: li.className,
      icon: text(li.querySelector('.job-icon')),
      label: text(li.querySelector('.job-label')),
      main: text(li.querySelector('.job-main')),
    })),
    autostart: box ? box.checked : null,
    buttons: [...main.querySelectorAll('button')].map((b) => (b.disabled ? '[disabled] ' : '') + text(b)),
    prompt: text(main.querySelector('.browser > p')),
    user_code: text(main.querySelector('.user-code')),
    link: field('#pairing-link'),
    shop: field('#shop'),
    code: field('#code'),
    server: field('#server'),
  };
};
)js";

// The agent's page, reached over DevTools.
class Page {
 public:
  explicit Page(std::uint16_t port) : m_port(port) {}

  // Runs `body` (an expression) after the helpers; its value as JSON text.
  EvalResult eval(const std::string& body) const {
    return page_eval(m_port, std::string("(async () => {") + page_helpers + "\nreturn (" + body + ");\n})()");
  }

  // A step that must work, such as clicking a button that must be there.
  void act(const std::string& body) const {
    const auto r = eval(body);
    ASSERT_TRUE(r.ok) << body << ": " << r.text;
  }

  Json screen() const {
    const auto r = eval("screen()");
    if (!r.ok) return Json{{"view", "unreachable"}, {"detail", r.text}};
    const Json parsed = Json::parse(r.text, nullptr, false);
    return parsed.is_discarded() ? Json{{"view", "unreadable"}, {"detail", r.text}} : parsed;
  }

  // Waits until what is on screen satisfies `ready`; returns the last screen
  // read so a failure can show it.
  std::pair<bool, Json> wait_for(const std::function<bool(const Json&)>& ready,
                                 std::chrono::milliseconds timeout = page_timeout) const {
    Json last;
    const bool ok = wait_until(
        [&] {
          last = screen();
          return ready(last);
        },
        timeout);
    return {ok, last};
  }

 private:
  std::uint16_t m_port;
};

bool has_button(const Json& screen, const std::string& label) {
  const auto& buttons = screen.value("buttons", Json::array());
  return std::find(buttons.begin(), buttons.end(), label) != buttons.end();
}

// An agent launched on the private display with DevTools open, in its own
// world. `path_front` is put before PATH (the fake opener).
struct RunningAgent {
  AgentWorld world;
  std::uint16_t port = free_port();
  std::optional<AgentProcess> process;

  void launch(std::vector<std::string> env = {}) {
    env.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(port));
    process.emplace(world.launch({}, std::move(env)));
  }
  Page page() const { return Page(port); }
  std::string log() const { return process ? process->log() : std::string(); }
  fs::path autostart_entry() const {
    return world.root() / "config" / "autostart" / (std::string(agent_core::build::app_id) + ".desktop");
  }
};

// A configuration with no store yet and the shortest long poll the agent
// accepts, so a newly paired store turns "Online" within seconds.
void write_empty_config(const AgentWorld& world) {
  agent_core::Config config;
  config.poll_wait = 5;
  ASSERT_TRUE(config.save(world.config_file()));
}

// Pairs the world with `store` under a new device token, kept in the
// record's fallback field (the private keyring starts empty), with the
// shortest long poll.
void write_paired_config(const AgentWorld& world, test_support::JobStore& store, const std::string& token,
                         const std::string& device_id) {
  store.add_device(token, device_id, "Label");
  agent_core::Config config;
  config.poll_wait = 5;
  config.pairings.push_back(
      agent_core::Pairing{store.sim().base_url(), device_id, "desk.myshopify.com", "Packing desk", token});
  ASSERT_TRUE(config.save(world.config_file()));
}

using test_support::CombinedStore;

// ---------------------------------------------------------------------------

TEST(WebE2E, PairingByCodeBringsTheStoreOnlineAndItsLabelsAndTheTestPagePrint) {
  // Reaches the agent through CUPS_SERVER. It keeps finished jobs, as
  // Debian's cupsd does, so the label is followed until it shows "Printed".
  test_support::CupsSpoolerOptions keep_history;
  keep_history.preserve_history = true;
  test_support::CupsSpooler spooler(keep_history);
  spooler.add_raw_queue("Label");
  spooler.set_default("Label");
  CombinedStore store;
  store.pairing.accept_code("246810", "desk.myshopify.com", "dev-desk");

  RunningAgent agent;
  write_empty_config(agent.world);
  agent.launch();
  const Page page = agent.page();

  // The first pairing: the whole window is the pairing view, with no way back.
  auto [first, shown] = page.wait_for([](const Json& s) { return s["view"] == "pair"; });
  ASSERT_TRUE(first) << shown.dump(2) << agent.log();
  EXPECT_EQ(shown["subtitle"], "Connect this computer to your store to print shipping labels.");
  EXPECT_FALSE(has_button(shown, "Back to connected stores"));

  page.act("click('Use a pairing code instead')");
  page.act("click('Advanced')");
  auto [form, entry] = page.wait_for([](const Json& s) { return !s["code"].is_null() && !s["server"].is_null(); });
  ASSERT_TRUE(form) << entry.dump(2);
  EXPECT_EQ(entry["server"]["value"], std::string(agent_core::build::default_api_base));

  // A code that is not six digits is refused on the page and sends nothing.
  page.act("fill('#code', '24681')");
  page.act("click('Pair this computer')");
  auto [refused, rejected] = page.wait_for([](const Json& s) { return !s["errors"].empty(); });
  ASSERT_TRUE(refused) << rejected.dump(2);
  EXPECT_EQ(rejected["errors"], Json::array({"Enter the 6-digit code from the dashboard."}));
  EXPECT_TRUE(store.sim().requests_to("POST", "/companion/pair.json").empty());

  page.act("fill('#server', '" + store.base_url() + "')");
  page.act("fill('#code', '246810')");
  page.act("click('Pair this computer')");

  auto [online, status] = page.wait_for([](const Json& s) {
    return s["view"] == "status" && s["shops"].size() == 1 && s["shops"][0]["pill"] == "Online";
  });
  ASSERT_TRUE(online) << status.dump(2) << agent.log();
  EXPECT_EQ(status["shops"][0]["name"], "desk.myshopify.com");
  EXPECT_EQ(status["shops"][0]["tone"], "ok");
  EXPECT_EQ(status["subtitle"], "Printing labels for 1 connected store.");
  EXPECT_TRUE(status["errors"].empty()) << status.dump(2);

  // The code went to the server typed under "Advanced".
  const auto pair_requests = store.sim().requests_to("POST", "/companion/pair.json");
  ASSERT_EQ(pair_requests.size(), 1u);
  EXPECT_EQ(Json::parse(pair_requests[0].body).value("code", ""), "246810");

  // The pairing is in the file; its token is not (it lives in the keyring).
  const auto devices = store.pairing.devices();
  ASSERT_EQ(devices.size(), 1u);
  const auto saved = agent_core::Config::load(agent.world.config_file());
  ASSERT_EQ(saved.pairings.size(), 1u);
  EXPECT_EQ(saved.pairings[0].api_base, store.base_url());
  EXPECT_EQ(saved.pairings[0].device_id, "dev-desk");
  EXPECT_EQ(saved.pairings[0].shop, "desk.myshopify.com");
  EXPECT_EQ(read_file(agent.world.config_file()).find(devices[0].token), std::string::npos)
      << "the device token was written to the configuration file";

  // The store reports "Label" as its printer; the row says so, with the
  // non-default server it was paired against.
  auto [meta, with_printer] = page.wait_for([&](const Json& s) {
    return s["shops"].size() == 1 && s["shops"][0]["meta"] == "Prints to Label · " + store.base_url();
  });
  EXPECT_TRUE(meta) << with_printer.dump(2);

  // A label queued on the store reaches the spooler byte for byte and shows
  // as printed under "Recent jobs".
  const std::string label = "^XA\r\n^FO40,40^A0N,40,40^FDOrder #3001 \xC3\xA9\xE2\x9C\x93^FS\r\n^XZ\n";
  ASSERT_TRUE(store.jobs.enqueue(
      devices[0].token,
      test_support::StoreJob{.id = "web-1", .format = "zpl", .order_name = "#3001", .document = label}));
  auto [printed, after_job] =
      page.wait_for([](const Json& s) { return s["jobs"].size() == 1 && s["jobs"][0]["icon"] == "✓"; });
  ASSERT_TRUE(printed) << after_job.dump(2) << agent.log();
  EXPECT_EQ(after_job["jobs"][0]["status"], "job job--printed job--stage-ok");
  EXPECT_EQ(after_job["jobs"][0]["label"], "#3001");
  EXPECT_EQ(after_job["jobs"][0]["main"], "#3001 → LabelPrinted");
  const auto jobs = spooler.wait_for_jobs("Label", 1);
  EXPECT_EQ(jobs.at(0).data, label);
  ASSERT_TRUE(store.jobs.wait_for_acks(1, 30s));
  EXPECT_EQ(store.jobs.acks().at(0).body, R"({"error":null,"error_code":null,"status":"printed"})");

  // "Print local test page" sends the agent's own PDF to the same printer.
  page.act("click('Print local test page')");
  const auto with_test_page = spooler.wait_for_jobs("Label", 2, 60s);
  EXPECT_TRUE(with_test_page.at(1).data.starts_with("%PDF-")) << with_test_page.at(1).data.substr(0, 16);
  auto [settled, after_test] = page.wait_for([](const Json& s) { return has_button(s, "Print local test page"); });
  EXPECT_TRUE(settled) << after_test.dump(2);
  EXPECT_TRUE(after_test["errors"].empty()) << after_test.dump(2);
  EXPECT_EQ(after_test["jobs"].size(), 1u) << "the local test page is not a store job";
}

TEST(WebE2E, AutostartCheckboxWritesAndRemovesTheSignInEntry) {
  test_support::JobStore store;
  const std::string token = "cbd_web_e2e_settings";
  RunningAgent agent;
  write_paired_config(agent.world, store, token, "dev-set");
  agent.launch();
  const Page page = agent.page();

  auto [ready, start] = page.wait_for([](const Json& s) { return s["view"] == "status" && s["autostart"] == false; });
  ASSERT_TRUE(ready) << start.dump(2) << agent.log();
  ASSERT_FALSE(fs::exists(agent.autostart_entry()));

  page.act("tick('Start automatically when I sign in')");
  auto [on, ticked] = page.wait_for([](const Json& s) { return s["autostart"] == true; });
  ASSERT_TRUE(on) << ticked.dump(2);
  ASSERT_TRUE(fs::exists(agent.autostart_entry()));
  const std::string entry = read_file(agent.autostart_entry());
  const auto exec_line = [&] {
    std::istringstream in(entry);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Exec=")) return line;
    }
    return std::string();
  }();
  EXPECT_EQ(exec_line, "Exec=" + fs::canonical(CB_DESKTOP_PROGRAM).string() + " --hidden") << entry;
  EXPECT_NE(entry.find("[Desktop Entry]"), std::string::npos) << entry;
  EXPECT_TRUE(ticked["errors"].empty()) << ticked.dump(2);

  page.act("tick('Start automatically when I sign in')");
  auto [off, unticked] = page.wait_for([](const Json& s) { return s["autostart"] == false; });
  ASSERT_TRUE(off) << unticked.dump(2);
  EXPECT_FALSE(fs::exists(agent.autostart_entry()));
  EXPECT_TRUE(unticked["errors"].empty()) << unticked.dump(2);
}

TEST(WebE2E, DisconnectAsksFirstAndOnlyAnAcceptedConfirmationRemovesTheStore) {
  test_support::JobStore store;
  const std::string token = "cbd_web_e2e_disconnect";
  RunningAgent agent;
  write_paired_config(agent.world, store, token, "dev-bye");
  agent.launch();
  const Page page = agent.page();

  auto [ready, start] = page.wait_for([](const Json& s) {
    return s["view"] == "status" && s["shops"].size() == 1 && s["shops"][0]["pill"] == "Online";
  });
  ASSERT_TRUE(ready) << start.dump(2) << agent.log();

  // The page asks through its replaceable confirmation hook (a native dialog
  // would block the page); the test answers as the person would.
  const std::string question = "Disconnect desk.myshopify.com? Queued jobs for it will stop printing.";
  page.act(
      "(window.__asked = [], window.crateblossomUi.confirm = (q) => { window.__asked.push(q); return false; }, true)");
  page.act("click('Disconnect')");
  const auto asked = page.eval("window.__asked");
  ASSERT_TRUE(asked.ok) << asked.text;
  EXPECT_EQ(Json::parse(asked.text), Json::array({question}));
  // Declined: the store, its file record and its device stay; nothing was sent.
  const auto kept = page.screen();
  EXPECT_EQ(kept["view"], "status");
  EXPECT_EQ(kept["shops"].size(), 1u) << kept.dump(2);
  EXPECT_FALSE(has_button(kept, "[disabled] Disconnect")) << "a declined disconnect left the view busy";
  EXPECT_EQ(agent_core::Config::load(agent.world.config_file()).pairings.size(), 1u);

  page.act("(window.crateblossomUi.confirm = (q) => { window.__asked.push(q); return true; }, true)");
  page.act("click('Disconnect')");
  // The last store gone, the window is the first-pairing view again.
  auto [gone, after] = page.wait_for([](const Json& s) { return s["view"] == "pair"; });
  ASSERT_TRUE(gone) << after.dump(2) << agent.log();
  EXPECT_EQ(after["subtitle"], "Connect this computer to your store to print shipping labels.");
  const auto asked_again = page.eval("window.__asked");
  EXPECT_EQ(Json::parse(asked_again.text), Json::array({question, question}));
  EXPECT_TRUE(agent_core::Config::load(agent.world.config_file()).pairings.empty());
  EXPECT_EQ(read_file(agent.world.config_file()).find(token), std::string::npos);

  // Exactly one revocation reached the store: the declined click sent none.
  const auto revocations = store.sim().requests_to("DELETE", "/companion/device.json");
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].header("Authorization").value_or(""), "Bearer " + token);
}

TEST(WebE2E, BrowserPairingShowsTheCodeAndLinkItOpenedAndCancelReturnsToTheForm) {
  CombinedStore store;
  RunningAgent agent;
  write_empty_config(agent.world);
  const fs::path opener_log = agent.world.root() / "opened.txt";
  const fs::path opener_fail = agent.world.root() / "opener-fails";
  const char* inherited_path = std::getenv("PATH");
  agent.launch({"PATH=" + std::string(CB_FAKE_OPENER_DIR) + ":" + (inherited_path ? inherited_path : "/usr/bin:/bin"),
                "CB_OPENER_LOG=" + opener_log.string(), "CB_OPENER_FAIL=" + opener_fail.string()});
  const Page page = agent.page();

  auto [first, shown] = page.wait_for([](const Json& s) { return s["view"] == "pair" && !s["shop"].is_null(); });
  ASSERT_TRUE(first) << shown.dump(2) << agent.log();

  // An address of only spaces is refused on the page and starts nothing.
  page.act("fill('#shop', '   ')");
  page.act("click('Connect via Shopify')");
  auto [refused, rejected] = page.wait_for([](const Json& s) { return !s["errors"].empty(); });
  ASSERT_TRUE(refused) << rejected.dump(2);
  EXPECT_EQ(rejected["errors"], Json::array({"Enter your store’s .myshopify.com address."}));
  EXPECT_TRUE(store.pairing.requests().empty());

  page.act("click('Advanced')");
  ASSERT_TRUE(page.wait_for([](const Json& s) { return !s["server"].is_null(); }).first);
  page.act("fill('#server', '" + store.base_url() + "')");
  page.act("fill('#shop', '  desk  ')");
  page.act("click('Connect via Shopify')");

  auto [waiting, browser] = page.wait_for([](const Json& s) { return !s["user_code"].is_null(); });
  ASSERT_TRUE(waiting) << browser.dump(2) << agent.log();
  const auto request = store.pairing.wait_for_request(1, 10s);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->shop, "desk.myshopify.com");
  EXPECT_EQ(browser["user_code"], request->user_code);
  EXPECT_EQ(browser["link"]["value"], request->browser_url);
  EXPECT_EQ(browser["prompt"], "Approve this computer in the browser window that just opened.");
  EXPECT_TRUE(browser["server"]["disabled"].get<bool>()) << "the server field stays editable in browser mode";
  EXPECT_TRUE(browser["errors"].empty()) << browser.dump(2);
  // The approval page went to the system's opener, as its one argument.
  ASSERT_TRUE(wait_until([&] { return !read_lines(opener_log).empty(); }, 30s));
  EXPECT_EQ(read_lines(opener_log), std::vector<std::string>{request->browser_url});

  page.act("click('Reopen approval page')");
  EXPECT_TRUE(wait_until([&] { return read_lines(opener_log).size() == 2; }, 30s));
  EXPECT_EQ(read_lines(opener_log), (std::vector<std::string>{request->browser_url, request->browser_url}));

  // "Cancel": the form is back with the address as typed, and the request
  // is withdrawn at the store.
  page.act("click('Cancel')");
  auto [back, form] = page.wait_for([](const Json& s) { return s["user_code"].is_null() && !s["shop"].is_null(); });
  ASSERT_TRUE(back) << form.dump(2);
  EXPECT_EQ(form["shop"]["value"], "  desk  ");
  EXPECT_TRUE(has_button(form, "Connect via Shopify")) << form.dump(2);
  EXPECT_TRUE(store.pairing.wait_for_cancel(request->request_id, 30s));
  EXPECT_TRUE(agent_core::Config::load(agent.world.config_file()).pairings.empty());

  // When the opener fails, the code and link stay on screen with the reason
  // in place of the prompt; a successful reopen brings the prompt back.
  { std::ofstream(opener_fail) << "fail"; }
  page.act("click('Connect via Shopify')");
  auto [failed, fallback] = page.wait_for([](const Json& s) { return !s["user_code"].is_null(); });
  ASSERT_TRUE(failed) << fallback.dump(2) << agent.log();
  const auto second = store.pairing.wait_for_request(2, 10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(fallback["user_code"], second->user_code);
  EXPECT_EQ(fallback["link"]["value"], second->browser_url);
  const std::string reason = fallback["prompt"].get<std::string>();
  EXPECT_TRUE(reason.starts_with("Couldn't open your browser (") &&
              reason.ends_with("). Copy the link below and open it yourself."))
      << reason;
  EXPECT_EQ(fallback["errors"], Json::array({reason}));

  fs::remove(opener_fail);
  page.act("click('Reopen approval page')");
  auto [reopened, prompt] = page.wait_for(
      [](const Json& s) { return s["prompt"] == "Approve this computer in the browser window that just opened."; });
  EXPECT_TRUE(reopened) << prompt.dump(2);
  EXPECT_TRUE(prompt["errors"].empty()) << prompt.dump(2);
  page.act("click('Cancel')");
  EXPECT_TRUE(store.pairing.wait_for_cancel(second->request_id, 30s));
  EXPECT_EQ(store.pairing.cancelled(), (std::vector<std::string>{request->request_id, second->request_id}));
}

// A page script that navigates on its own (`location.href = …`) opens
// nothing; the same kind of link clicked by the person goes to the browser.
TEST(WebE2E, OnlyALinkThePersonClicksOpensTheBrowser) {
  RunningAgent agent;
  write_empty_config(agent.world);
  const fs::path opener_log = agent.world.root() / "opened.txt";
  const char* inherited_path = std::getenv("PATH");
  agent.launch({"PATH=" + std::string(CB_FAKE_OPENER_DIR) + ":" + (inherited_path ? inherited_path : "/usr/bin:/bin"),
                "CB_OPENER_LOG=" + opener_log.string()});
  const Page page = agent.page();
  ASSERT_TRUE(page.wait_for([](const Json& s) { return s["view"] == "pair"; }).first) << agent.log();

  // Long after any input, scripts navigate the page away in the ways a page
  // can; nothing reaches the opener and the page stays on its own content.
  std::this_thread::sleep_for(2500ms);
  for (const std::string script :
       {"location.href = 'https://example.com/by-script'", "location.assign('https://example.com/by-assign')",
        "void window.open('https://example.com/by-open')"}) {
    page.act(script);
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(read_lines(opener_log).empty()) << agent.log();
  EXPECT_TRUE(page.wait_for([](const Json& s) { return s["view"] == "pair"; }).first);

  // A link the person clicks with the mouse opens in the browser.
  const auto r = page.eval(
      "(() => { const a = document.createElement('a'); a.href = 'https://example.com/clicked';"
      " a.textContent = 'Help'; a.style = 'position:fixed;left:40px;top:40px;width:120px;height:40px;"
      "display:block;z-index:1000;background:#fff'; document.body.appendChild(a); return true; })()");
  ASSERT_TRUE(r.ok) << r.text;
  const auto windows = visible_main_windows();
  ASSERT_FALSE(windows.empty());
  const auto origin = window_geometry(windows.front());
  ASSERT_TRUE(origin);
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
    click(origin->x + 100, origin->y + 60, 1);
    opened = wait_until([&] { return !read_lines(opener_log).empty(); }, 5s);
  }
  ASSERT_TRUE(opened) << agent.log();
  EXPECT_EQ(read_lines(opener_log), std::vector<std::string>{"https://example.com/clicked"});
}

}  // namespace
