// The window's page for everyone: an automated WCAG 2 A/AA audit (axe-core,
// run inside the real window's page over DevTools) of the status view and the
// pairing view in the light and the dark theme, and the page used with the
// keyboard alone: every control reached by Tab in reading order, showing
// where the focus is, and working with Enter and Space.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "tests/shell/desktop_harness.hpp"
#include "tests/support/cups_spooler.hpp"
#include "tests/support/job_store.hpp"

namespace {

using namespace shell_test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* token = "cbd_a11y_e2e";
constexpr auto page_timeout = 60s;

std::string view_of(std::uint16_t port) {
  const auto r = page_eval(port,
                           "document.querySelector('main.app .status') ? 'status' : "
                           "document.querySelector('main.app .pair') ? 'pair' : 'loading'");
  return r.ok ? Json::parse(r.text).get<std::string>() : "";
}

// Runs axe-core's WCAG 2 A and AA rules on the page as it is, with the given
// colour scheme emulated; the page's background colour comes back too, to
// show the scheme took effect.
constexpr const char* audit_js = R"js((async () => {
  const result = await axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'] },
    resultTypes: ['violations'],
  });
  return {
    background: getComputedStyle(document.body).backgroundColor,
    violations: result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({
        rule: v.id,
        impact: v.impact,
        help: v.help,
        nodes: v.nodes.map((n) => n.target.join(' ') + ': ' + (n.failureSummary || '').replace(/\s+/g, ' ')),
      })),
  };
})())js";

struct Audit {
  std::string background;
  Json violations;
};

Audit audit(std::uint16_t port, const std::string& scheme) {
  const auto r = page_eval(port, audit_js, EvalSetup{CB_AXE_SCRIPT, scheme, 60s});
  EXPECT_TRUE(r.ok) << r.text;
  if (!r.ok) return {};
  const auto json = Json::parse(r.text);
  return Audit{json.value("background", ""), json["violations"]};
}

// Audits the page as it is now in both themes: no serious or critical
// violation in either, and the themes really differ.
void expect_no_serious_violations(std::uint16_t port, const std::string& what) {
  const Audit light = audit(port, "light");
  const Audit dark = audit(port, "dark");
  EXPECT_TRUE(light.violations.empty()) << what << ", light theme:\n" << light.violations.dump(2);
  EXPECT_TRUE(dark.violations.empty()) << what << ", dark theme:\n" << dark.violations.dump(2);
  EXPECT_NE(light.background, dark.background) << "the colour scheme was not emulated";
}

TEST(Accessibility, TheStatusViewPassesTheAuditInBothThemes) {
  test_support::CupsSpooler spooler;
  spooler.add_raw_queue("Label");
  test_support::JobStore store;
  AgentWorld world;
  world.pair_with(store, token, "dev-a11y", "a11y.myshopify.com");
  auto agent = world.launch_debuggable({});
  const auto port = world.devtools_port();
  // A printed job and a failed one, so the job log shows both kinds of rows.
  store.enqueue(token, test_support::StoreJob{
                           .id = "a11y-1", .format = "zpl", .order_name = "#2001", .document = "^XA^FDa11y^FS^XZ\n"});
  store.enqueue(token,
                test_support::StoreJob{.id = "a11y-2", .format = "pdf", .url = "/missing", .order_name = "#2002"});
  ASSERT_TRUE(store.wait_for_acks(2, 30s)) << agent.log();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto r = page_eval(port, "document.querySelectorAll('.joblog li').length");
        return r.ok && r.text == "2";
      },
      page_timeout))
      << agent.log();
  expect_no_serious_violations(port, "status view");

  // A paused printer with a label waiting: the stopped printer's warning
  // style and the label's stage.
  spooler.run_tool({"cupsdisable", "Label"});
  store.enqueue(token, test_support::StoreJob{
                           .id = "a11y-3", .format = "zpl", .order_name = "#2003", .document = "^XA^FDa11y^FS^XZ\n"});
  ASSERT_TRUE(wait_until(
      [&] {
        const auto r = page_eval(port,
                                 "!!document.querySelector('.printer-row--stopped') && "
                                 "!!document.querySelector('.job-stage--bad')");
        return r.ok && r.text == "true";
      },
      page_timeout))
      << agent.log();
  expect_no_serious_violations(port, "status view with a paused printer");
}

TEST(Accessibility, ThePairingViewPassesTheAuditInBothThemes) {
  AgentWorld world;
  auto agent = world.launch_debuggable({});
  const auto port = world.devtools_port();
  ASSERT_TRUE(wait_until([&] { return view_of(port) == "pair"; }, page_timeout)) << agent.log();
  expect_no_serious_violations(port, "pairing view");

  // The code form, the advanced settings and an error message shown.
  const auto r = page_eval(port, R"js((async () => {
    const byText = (t) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === t);
    byText('Use a pairing code instead').click();
    byText('Advanced').click();
    await new Promise((r) => setTimeout(r, 100));
    document.querySelector('.pair-form button[type=submit]').click();
    await new Promise((r) => setTimeout(r, 100));
    return !!document.querySelector('#code') && !!document.querySelector('#server') &&
      !!document.querySelector('.pair .error');
  })())js");
  ASSERT_TRUE(r.ok && r.text == "true") << r.text;
  expect_no_serious_violations(port, "pairing view with the code form, advanced settings and an error");
}

// The keyboard: what Tab reaches, in order, and how it looks focused.
constexpr const char* keyboard_helpers = R"js(
const describe = (e) => {
  if (!e || e === document.body) return 'none';
  if (e.id) return '#' + e.id;
  const own = e.textContent.replace(/\s+/g, ' ').trim();
  const label = e.closest('label');
  return e.tagName.toLowerCase() + ':' + (own || (label ? label.textContent.replace(/\s+/g, ' ').trim() : ''));
};
const ring = (e) => {
  const s = getComputedStyle(e);
  return { outline: s.outlineStyle, width: parseFloat(s.outlineWidth) || 0, color: s.outlineColor, shadow: s.boxShadow };
};
const tabbable = () =>
  [...document.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')].filter(
    (e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0,
  );
)js";

struct Control {
  std::string name;
  Json ring;
};

Json eval_json(std::uint16_t port, const std::string& body) {
  const auto r = page_eval(port, std::string("(() => {") + keyboard_helpers + "\nreturn (" + body + ");\n})()");
  EXPECT_TRUE(r.ok) << r.text;
  return r.ok ? Json::parse(r.text) : Json();
}

// Starts with nothing focused, then presses Tab once per control: the focus
// must visit every control in document order, each with a visible focus
// indicator that it does not have when not focused.
void expect_tab_reaches_every_control(std::uint16_t port, const AgentProcess& agent) {
  const Json before = eval_json(port,
                                "(() => { document.activeElement && document.activeElement.blur();"
                                " return tabbable().map((e) => ({ name: describe(e), ring: ring(e) })); })()");
  ASSERT_TRUE(before.is_array() && !before.empty());
  std::vector<std::string> expected, reached;
  for (const auto& control : before) expected.push_back(control["name"]);
  for (std::size_t i = 0; i < before.size(); ++i) {
    press_keys("Tab");
    const Json focused = eval_json(port,
                                   "({ name: describe(document.activeElement), ring: ring(document.activeElement),"
                                   " visible: document.activeElement.matches(':focus-visible') })");
    reached.push_back(focused.value("name", "?"));
    if (i >= before.size() || focused.value("name", "") != before[i]["name"]) continue;
    const Json& focus_ring = focused["ring"];
    const Json& rest = before[i]["ring"];
    const bool outlined = focus_ring["outline"] != "none" && focus_ring["width"].get<double>() >= 1.0;
    const bool shadowed = focus_ring["shadow"] != "none";
    EXPECT_TRUE(focused["visible"].get<bool>()) << reached.back();
    EXPECT_TRUE(outlined || shadowed) << reached.back() << " shows no focus: " << focus_ring.dump();
    EXPECT_NE(focus_ring, rest) << reached.back() << " looks the same focused and not";
  }
  EXPECT_EQ(reached, expected) << agent.log();
}

void focus(std::uint16_t port, const std::string& selector_js) {
  const auto r =
      page_eval(port, "(() => { const e = " + selector_js + "; e.focus(); return document.activeElement === e; })()");
  ASSERT_TRUE(r.ok && r.text == "true") << r.text;
}

constexpr const char* button_js = "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '";

TEST(Keyboard, TheStatusViewWorksWithTheKeyboardAlone) {
  test_support::JobStore store;
  AgentWorld world;
  world.pair_with(store, token, "dev-a11y", "a11y.myshopify.com");
  auto agent = world.launch_debuggable({});
  const auto port = world.devtools_port();
  ASSERT_TRUE(wait_until([&] { return view_of(port) == "status"; }, page_timeout)) << agent.log();
  expect_tab_reaches_every_control(port, agent);

  // Space ticks the checkbox; the agent's answer moves it.
  focus(port, "document.querySelector('input[type=checkbox]')");
  press_keys("space");
  EXPECT_TRUE(wait_until(
      [&] { return page_eval(port, "document.querySelector('input[type=checkbox]').checked").text == "true"; }, 20s))
      << agent.log();

  // Enter on a button opens the pairing view; Space on its way back returns.
  focus(port, std::string(button_js) + "Connect another store')");
  press_keys("Return");
  ASSERT_TRUE(wait_until([&] { return view_of(port) == "pair"; }, 20s)) << agent.log();
  focus(port, std::string(button_js) + "Back to connected stores')");
  press_keys("space");
  EXPECT_TRUE(wait_until([&] { return view_of(port) == "status"; }, 20s)) << agent.log();
}

TEST(Keyboard, ThePairingViewWorksWithTheKeyboardAlone) {
  AgentWorld world;
  auto agent = world.launch_debuggable({});
  const auto port = world.devtools_port();
  ASSERT_TRUE(wait_until([&] { return view_of(port) == "pair"; }, page_timeout)) << agent.log();
  expect_tab_reaches_every_control(port, agent);

  // Enter in the empty shop field submits the form, which asks for the address.
  focus(port, "document.querySelector('#shop')");
  press_keys("Return");
  EXPECT_TRUE(wait_until(
      [&] {
        return page_eval(port, "document.querySelector('.pair .error')?.textContent ?? ''").text.find("address") !=
               std::string::npos;
      },
      20s))
      << agent.log();
  // Space on the link-like button switches to the code form.
  focus(port, std::string(button_js) + "Use a pairing code instead')");
  press_keys("space");
  EXPECT_TRUE(wait_until([&] { return page_eval(port, "!!document.querySelector('#code')").text == "true"; }, 20s))
      << agent.log();
}

}  // namespace
