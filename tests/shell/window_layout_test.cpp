// The window's text where it is long, in the real window at its own size on
// the private display, in the light and the dark theme: the browser-pairing
// code stays on one line (it used to break at its hyphen, "2 3 3 2 -" over
// "6 1 1 5"), and an update failure that quotes an address or a signature
// with nowhere to break is shown whole, inside the window, instead of running
// past its edge.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "tests/shell/desktop_harness.hpp"
#include "tests/support/combined_store.hpp"
#include "tests/support/job_store.hpp"

namespace {

using namespace shell_test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto page_timeout = 60s;

// Runs `body` (the statements of an async function) in the page; its value as JSON.
Json in_page(std::uint16_t port, const std::string& body, const std::string& scheme = "") {
  const auto r = page_eval(port, "(async () => {" + body + "})()", EvalSetup{"", scheme, 30s});
  EXPECT_TRUE(r.ok) << r.text;
  return r.ok ? Json::parse(r.text) : Json();
}

// What a person does: click a button by its text, or type into a field.
constexpr const char* helpers = R"js(
  const byText = (t) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === t);
  const fill = (sel, value) => {
    const e = document.querySelector(sel);
    e.focus();
    e.value = value;
    e.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const settle = () => new Promise((r) => setTimeout(r, 200));
)js";

// How the element `sel` lies in the window: how many lines its text takes,
// whether it or the page runs past the window's right edge, and whether,
// scrolled into view, all of it is inside the window.
constexpr const char* layout_js = R"js(
  const e = document.querySelector(SEL);
  if (!e) return null;
  e.scrollIntoView({ block: 'end' });
  await new Promise((r) => setTimeout(r, 100));
  const range = document.createRange();
  range.selectNodeContents(e);
  const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
  const box = e.getBoundingClientRect();
  const text = range.getBoundingClientRect();
  return {
    text: e.textContent,
    lines: tops.size,
    window_width: window.innerWidth,
    page_overflows: document.documentElement.scrollWidth > document.documentElement.clientWidth,
    // Within a pixel: boxes lie on fractional positions.
    inside: text.left >= 0 && text.right <= document.documentElement.clientWidth + 1 && box.top >= -1 &&
      box.bottom <= window.innerHeight + 1,
    background: getComputedStyle(document.body).backgroundColor,
    rect: [Math.round(text.left), Math.round(box.top), Math.round(text.right), Math.round(box.bottom)],
    view: [document.documentElement.clientWidth, window.innerHeight],
  };
)js";

Json layout(std::uint16_t port, const std::string& selector, const std::string& scheme) {
  std::string body = layout_js;
  body.replace(body.find("SEL"), 3, Json(selector).dump());
  return in_page(port, body, scheme);
}

TEST(WindowLayout, TheBrowserPairingCodeFitsOnOneLineInBothThemes) {
  test_support::CombinedStore store;
  AgentWorld world;
  const auto opener_log = world.root() / "opened.txt";
  const auto opener_fail = world.root() / "opener-fails";
  const char* path = std::getenv("PATH");
  auto agent =
      world.launch_debuggable({}, {"PATH=" + std::string(CB_FAKE_OPENER_DIR) + ":" + (path ? path : "/usr/bin:/bin"),
                                   "CB_OPENER_LOG=" + opener_log.string(), "CB_OPENER_FAIL=" + opener_fail.string()});
  const auto port = world.devtools_port();
  ASSERT_TRUE(
      wait_until([&] { return page_eval(port, "!!document.querySelector('#shop')").text == "true"; }, page_timeout))
      << agent.log();

  const Json started = in_page(port, std::string(helpers) + R"js(
    byText('Advanced').click();
    await settle();
    fill('#server', )js" + Json(store.base_url()).dump() +
                                         R"js();
    await settle();
    fill('#shop', 'desk');
    // Preact renders the typed text before the click reads it.
    await settle();
    byText('Connect via Shopify').click();
    for (let i = 0; i < 100 && !document.querySelector('.user-code')?.textContent; i++) await settle();
    return document.querySelector('.user-code')?.textContent ?? null;
  )js");
  const auto request = store.pairing.wait_for_request(1, 10s);
  ASSERT_TRUE(request) << agent.log();
  ASSERT_EQ(started, request->user_code) << agent.log();

  for (const std::string scheme : {"light", "dark"}) {
    const Json shown = layout(port, ".user-code", scheme);
    ASSERT_FALSE(shown.is_null());
    EXPECT_NEAR(shown["window_width"].get<double>(), 480, 20) << "the window at its own size";
    EXPECT_EQ(shown["lines"], 1) << scheme << ": " << shown.dump();
    EXPECT_TRUE(shown["inside"].get<bool>()) << scheme << ": " << shown.dump();
    EXPECT_FALSE(shown["page_overflows"].get<bool>()) << scheme << ": " << shown.dump();
  }

  // The widest code a store could choose (capital letters, where this store
  // sends hex digits) fits as well: measured in place of the real one.
  const Json widest = in_page(port, R"js(
    const e = document.querySelector('.user-code');
    const real = e.firstChild.data;
    e.firstChild.data = 'WWWW-MMMM';
    const range = document.createRange();
    range.selectNodeContents(e);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    const fits = range.getBoundingClientRect().right <= document.documentElement.clientWidth;
    e.firstChild.data = real;
    return { lines: tops.size, fits };
  )js");
  EXPECT_EQ(widest["lines"], 1) << widest.dump();
  EXPECT_TRUE(widest["fits"].get<bool>()) << widest.dump();
}

TEST(WindowLayout, AnUpdateFailureIsShownWholeInsideTheWindowInBothThemes) {
  // A store whose API base has a long path: the update check refuses its
  // plain-http feed address and quotes it, 150 characters with no place to
  // break. Nothing listens there; only the text matters.
  const std::string segment(150, 'q');
  const std::string api_base = "http://127.0.0.1:9/" + segment;
  AgentWorld world;
  agent_core::Config config;
  config.pairings.push_back(agent_core::Pairing{api_base, "dev-layout", "layout.myshopify.com", "Desk", "cbd_layout"});
  ASSERT_TRUE(config.save(world.config_file()));
  auto agent = world.launch_debuggable({});
  const auto port = world.devtools_port();
  ASSERT_TRUE(wait_until(
      [&] {
        return page_eval(port,
                         "[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === "
                         "'Check for updates')")
                   .text == "true";
      },
      page_timeout))
      << agent.log();
  const Json failed = in_page(port, std::string(helpers) + R"js(
    byText('Check for updates').click();
    for (let i = 0; i < 150 && !document.querySelector('.update-line.bad'); i++) await settle();
    return document.querySelector('.update-line.bad')?.textContent ?? null;
  )js");
  ASSERT_TRUE(failed.is_string()) << agent.log();
  ASSERT_NE(failed.get<std::string>().find(segment), std::string::npos) << failed;

  std::vector<std::string> backgrounds;
  for (const std::string scheme : {"light", "dark"}) {
    const Json shown = layout(port, ".update-line.bad", scheme);
    ASSERT_FALSE(shown.is_null());
    EXPECT_NEAR(shown["window_width"].get<double>(), 480, 20) << "the window at its own size";
    EXPECT_EQ(shown["text"], failed) << "the whole text, not a cut one";
    EXPECT_TRUE(shown["inside"].get<bool>()) << scheme << ": " << shown.dump();
    EXPECT_FALSE(shown["page_overflows"].get<bool>()) << scheme << ": nothing runs past the window's edge";
    EXPECT_GT(shown["lines"].get<int>(), 1) << "it wraps";
    backgrounds.push_back(shown["background"].get<std::string>());
  }
  EXPECT_NE(backgrounds[0], backgrounds[1]) << "the colour scheme was not emulated";
}

}  // namespace
