#include "app/platform/browser.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/process.hpp"

namespace agent_app {

namespace {

// The opener's own words for xdg-open's documented exit statuses.
std::string opener_failure(int status) {
  switch (status) {
    case 1:
      return "xdg-open rejected its arguments";
    case 2:
      return "xdg-open could not find the link's target";
    case 3:
      return "no program to open links with was found (xdg-open needs a browser or a desktop)";
    case 4:
      return "the browser could not be started";
    default:
      return "xdg-open exited with status " + std::to_string(status);
  }
}

std::string describe(const agent_core::ExitStatus& status) {
  if (auto code = status.code()) return opener_failure(*code);
  if (auto signal = status.signal()) return "xdg-open was killed by signal " + std::to_string(*signal);
  return "xdg-open ended abnormally";
}

}  // namespace

std::expected<void, std::string> open_in_browser(const std::string& url, const boost::asio::any_io_executor& reaper,
                                                 std::chrono::milliseconds grace,
                                                 std::function<void(const std::string&)> late) {
  const bool web = url.starts_with("https://") || url.starts_with("http://");
  if (!web) return std::unexpected("refusing to open a link that is not http or https: " + url);

  // The opener runs detached: a session of its own, standard streams on
  // /dev/null and no other descriptor of ours. xdg-open may run the browser
  // in the foreground, and a browser keeps whatever it inherits, so nothing
  // here may wait for the opener to finish or for a pipe to close.
  agent_core::SpawnOptions options;
  options.argv = {"xdg-open", url};
  options.new_session = true;
  auto opener = agent_core::ChildProcess::spawn(options);
  if (!opener) return std::unexpected("could not run xdg-open: " + opener.error());

  // An opener that fails does so at once (no browser, no handler); one that
  // is still running after the grace period has started the browser.
  if (auto ended = opener->wait_for(grace)) {
    if (ended->success()) return {};
    return std::unexpected(describe(*ended));
  }
  std::move(*opener).reap_in_background(reaper, [late = std::move(late)](const agent_core::ExitStatus& status) {
    if (status.success()) return;
    const std::string why = describe(status);
    agent_core::logger(agent_core::log_app)->warn("opening a link in the browser failed late: {}", why);
    if (late) late(why);
  });
  return {};
}

}  // namespace agent_app
