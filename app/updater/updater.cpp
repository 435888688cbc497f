#include "app/updater/updater.hpp"

#include <charconv>
#include <cstdlib>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/stores/supervisor.hpp"
#include "app/updater/download.hpp"
#include "app/updater/feed.hpp"
#include "app/updater/install.hpp"
#include "app/updater/minisign.hpp"
#include "core/log.hpp"
#include "core/runtime/co_try.hpp"
#include "core/text.hpp"

namespace agent_app::updater {

namespace asio = boost::asio;
using agent_core::Clock;
using agent_core::Task;

namespace {

UpdateStatus status(UpdateState state, std::optional<std::string> version = std::nullopt,
                    std::optional<std::string> error = std::nullopt) {
  return UpdateStatus{state, std::move(version), std::move(error)};
}

std::shared_ptr<spdlog::logger> log() { return agent_core::logger(agent_core::log_updater); }

// Texts that carry what the feed server sent (URLs, versions, its error
// texts) go into the log with control characters escaped, so that they can
// never start a line of their own.
using agent_core::log_safe;

// Why a check ends without installing.
struct CheckStop {
  enum class Kind {
    check_failed,     // the feed or the download failed
    install_refused,  // the program folder cannot be replaced; the workers were never stopped
    install_failed,   // the install failed after the workers stopped; they run again
    package_managed,  // the system's package manager updates this installation
  };
  Kind kind = Kind::check_failed;
  std::string text;
  std::string version;  // of the release offered, for the install kinds
};

template <class T>
using Step = std::expected<T, CheckStop>;

// A failure of the feed or the download, as a check's end.
template <class T>
Step<T> or_check_failed(std::expected<T, std::string> result, std::string_view prefix = {}) {
  if (!result)
    return std::unexpected(CheckStop{CheckStop::Kind::check_failed, std::string(prefix) + result.error(), {}});
  return std::move(*result);
}

// The one ending of every check that stops early.
void report(App& app, const CheckStop& stop) {
  switch (stop.kind) {
    case CheckStop::Kind::check_failed:
      log()->warn("update check failed: {}", log_safe(stop.text));
      set_update_status(app, status(UpdateState::error, std::nullopt, stop.text));
      return;
    case CheckStop::Kind::install_refused:
    case CheckStop::Kind::install_failed:
      log()->error("update install failed: {}", log_safe(stop.text));
      if (stop.kind == CheckStop::Kind::install_failed) resume_workers(app);
      set_update_status(app, status(UpdateState::error, stop.version, "install failed: " + stop.text));
      return;
    case CheckStop::Kind::package_managed:
      log()->info("not checking for updates: {}", stop.text);
      set_update_status(app, status(UpdateState::package_managed));
      return;
  }
}

// The program folder this check would replace.
std::expected<std::filesystem::path, std::string> program_dir_of(const UpdaterSettings& settings) {
  if (!settings.program_dir.empty()) return settings.program_dir;
  return running_program_dir();
}

// What one check works with once the settings were accepted.
struct Facility {
  std::string feed_url;
  agent_core::HttpClient http;
  MinisignPublicKey key;
};

// Builds the release-update facility for the feed. Only HTTPS feeds are
// accepted: the feed decides which archive is fetched, so it must come from
// the server it claims to come from.
Step<Facility> facility_for(App& app, const UpdaterSettings& settings) {
  const std::string url = feed_url(app);
  auto scheme = url_scheme(url);
  if (!scheme) return or_check_failed<Facility>(std::unexpected(scheme.error()), "bad update endpoint " + url + ": ");
  if (*scheme != "https") {
    return or_check_failed<Facility>(std::unexpected("the update endpoint must use https: " + url));
  }
  auto key = parse_public_key(settings.public_key);
  if (!key) return or_check_failed<Facility>(std::unexpected(key.error()));
  agent_core::HttpOptions options;
  options.total_timeout = app.timings.updater.request_timeout;
  options.connect_timeout = std::min(options.connect_timeout, app.timings.updater.request_timeout);
  options.ca_file = settings.ca_file;
  auto http = agent_core::HttpClient::create(app.runtime.io(), options);
  if (!http) return or_check_failed<Facility>(std::unexpected(http.error()), "the update client cannot be set up: ");
  return Facility{url, std::move(*http), *key};
}

// A folder that also holds other files is never replaced, so there is no
// point in fetching the release or stopping the workers for it.
Step<std::filesystem::path> replaceable_folder(const std::expected<std::filesystem::path, std::string>& program_dir,
                                               const std::string& version) {
  const auto refused = [&version](std::string text) {
    return std::unexpected(CheckStop{CheckStop::Kind::install_refused, std::move(text), version});
  };
  if (!program_dir) return refused(program_dir.error());
  if (auto fit = check_program_folder(*program_dir); !fit) return refused(fit.error());
  return *program_dir;
}

// Download and signature check, bounded as a whole. The workers keep
// printing meanwhile.
asio::awaitable<Step<std::string>> download_in_time(App& app, const Facility& facility, const UpdateOffer& offer,
                                                    std::string running) {
  using namespace asio::experimental::awaitable_operators;
  const auto limit = app.timings.updater.download_limit;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto download = download_release(facility.http, offer, facility.key, std::move(running));
  auto expired = timer.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(download) || std::move(expired));
  if (raced.index() == 1) {
    co_return or_check_failed<std::string>(std::unexpected("download timed out after " + seconds_text(limit)));
  }
  co_return or_check_failed(std::move(std::get<0>(raced)), "download failed: ");
}

// Installs on the blocking pool; the workers are stopped.
asio::awaitable<Step<void>> install(App& app, std::string archive, std::filesystem::path dir, std::string version,
                                    std::string executable) {
  auto run = [archive = std::move(archive), dir = std::move(dir), version, executable = std::move(executable)] {
    return install_release(archive, dir, version, executable);
  };
  auto installed = agent_core::flatten(co_await app.runtime.blocking(std::move(run)));
  if (!installed) co_return std::unexpected(CheckStop{CheckStop::Kind::install_failed, installed.error(), version});
  co_return Step<void>{};
}

// Puts back the workers that did not end, starts fresh ones and reports why
// nothing was installed.
void postpone(App& app, std::vector<Task<void>> outstanding, const std::string& version) {
  app.state.with_runtime([&](RuntimeState& rt) {
    for (auto& t : outstanding) rt.retired_workers.push_back(std::move(t));
  });
  log()->warn("worker did not settle within {}; postponing update to v{}",
              seconds_text(app.timings.updater.settle_deadline), log_safe(version));
  resume_workers(app);
  set_update_status(app, status(UpdateState::error, version, std::string(postponed_text)));
}

std::vector<Task<void>> take_retired(App& app) {
  return app.state.with_runtime([](RuntimeState& rt) { return std::exchange(rt.retired_workers, {}); });
}

// One check, from the feed to the restart. Ends early with the reason, or
// having set the status of an ending that is no failure (no update, up to
// date, postponed).
asio::awaitable<Step<void>> check_and_install(App& app, bool manual, UpdaterSettings settings) {
  // An installation that belongs to the package manager is not ours to
  // replace, so the feed is not even asked.
  const auto program_dir = program_dir_of(settings);
  if (program_dir && left_to_package_manager(*program_dir, settings.package_managed)) {
    co_return std::unexpected(CheckStop{CheckStop::Kind::package_managed, std::string(package_manager_text), {}});
  }
  CO_TRY(const Facility facility, facility_for(app, settings));
  const std::string running(agent_core::build::version);
  CO_TRY(const std::optional<UpdateOffer> found,
         or_check_failed(co_await check_feed(facility.http, facility.feed_url, running)));
  if (!found) {
    log()->info("update check: v{} is up to date", running);
    if (manual) {
      set_update_status(app, status(UpdateState::uptodate, running));
      co_await agent_core::sleep_for(app.timings.updater.uptodate_display);
    }
    set_update_status(app, status(UpdateState::idle));
    co_return Step<void>{};
  }

  const UpdateOffer& offer = *found;
  const std::string& version = offer.version;
  log()->info("update available: v{} (running v{})", log_safe(version), running);
  CO_TRY(const std::filesystem::path folder, replaceable_folder(program_dir, version));
  set_update_status(app, status(UpdateState::downloading, version));
  CO_TRY(std::string archive, co_await download_in_time(app, facility, offer, running));

  set_update_status(app, status(UpdateState::installing, version));
  const auto deadline = Clock::now() + app.timings.updater.settle_deadline;
  SettleResult settle = co_await settle_workers(app, deadline);
  if (!settle.settled) {
    archive = std::string();  // the release is not kept until the next check
    postpone(app, std::move(settle.outstanding), version);
    co_return Step<void>{};
  }
  log()->info("workers stopped; installing v{}", log_safe(version));
  CO_TRY_VOID(co_await install(app, std::move(archive), folder, version, settings.executable_name));

  log()->info("update installed; restarting");
  log()->flush();
  auto restarted = app.shell.restart();
  if (restarted) co_return Step<void>{};
  // The new version is on disk but this process could not hand over to it:
  // keep the stores printing with the running version rather than leave them
  // stopped until someone restarts the agent by hand.
  log()->error("restart after the update failed: {}", restarted.error());
  resume_workers(app);
  set_update_status(app, status(UpdateState::error, version, "restart failed: " + restarted.error()));
  co_return Step<void>{};
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

void start_update_loop(App& app, UpdaterSettings settings) {
  if (const char* text = std::getenv("CB_UPDATE_FIRST_CHECK_MS"); text != nullptr && *text != '\0') {
    std::uint64_t ms = 0;
    const auto* end = text + std::char_traits<char>::length(text);
    if (auto [p, ec] = std::from_chars(text, end, ms); ec == std::errc() && p == end) {
      app.timings.updater.first_delay = std::chrono::milliseconds(ms);
    } else {
      log()->warn("ignoring CB_UPDATE_FIRST_CHECK_MS={}: not a number of milliseconds", text);
    }
  }
  auto task = app.runtime.spawn(update_loop(app, std::move(settings)));
  app.state.with_runtime([&](RuntimeState& rt) { rt.update_loop = std::move(task); });
}

asio::awaitable<void> update_loop(App& app, UpdaterSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  auto wait = app.timings.updater.first_delay;
  for (;;) {
    bool manual = false;
    {
      // A fresh timer on every pass: a manual check also moves the next
      // automatic one a whole interval past its end.
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      auto timed_out = timer.async_wait(asio::use_awaitable);
      auto triggered = app.state.update_trigger.wait();
      auto first = co_await (std::move(timed_out) || std::move(triggered));
      // A request made as the timer fired lost the race but left its permit:
      // this one check answers it, so it ends on "uptodate" as asked.
      manual = first.index() == 1 || app.state.update_trigger.try_take();
    }
    co_await run_update_check(app, manual, settings);
    wait = app.timings.updater.interval;
  }
}

std::string feed_url(App& app) {
  std::string base = app.state.with_config(
      [](const Config& c) { return c.pairings.empty() ? std::string() : c.pairings.front().api_base; });
  if (agent_core::trim(base).empty()) base = std::string(agent_core::build::default_api_base);
  return std::string(agent_core::trim_trailing_slashes(base)) + std::string(feed_path);
}

asio::awaitable<void> run_update_check(App& app, bool manual, UpdaterSettings settings) {
  set_update_status(app, status(UpdateState::checking));
  auto done = co_await check_and_install(app, manual, std::move(settings));
  if (!done) report(app, done.error());
}

asio::awaitable<SettleResult> settle_workers(App& app, Clock::time_point deadline) {
  std::vector<Task<void>> wait_list;
  // One critical section, so no worker can start between the suspension and
  // the stop of the ones that run.
  app.state.with_runtime([&](RuntimeState& rt) {
    rt.workers_suspended = true;
    wait_list = std::exchange(rt.retired_workers, {});
    for (auto& [device_id, entry] : rt.stores) {
      if (!entry.worker) continue;
      WorkerHandle handle = std::move(*entry.worker);
      entry.worker.reset();
      handle.stop.send(true);
      wait_list.push_back(std::move(handle.task));
    }
  });

  for (;;) {
    while (!wait_list.empty()) {
      Task<void> task = std::move(wait_list.back());
      wait_list.pop_back();
      // Ended in any way (returned, threw, cancelled) counts as settled.
      const bool ended = co_await task.wait_until(deadline);
      if (!ended) {
        wait_list.push_back(std::move(task));
        SettleResult not_settled;
        not_settled.outstanding = std::move(wait_list);
        co_return not_settled;
      }
    }
    // A worker registered just before the suspension is stopped at once and
    // parked in retired_workers; it too must end before the install.
    wait_list = take_retired(app);
    if (wait_list.empty()) {
      SettleResult settled;
      settled.settled = true;
      co_return settled;
    }
  }
}

void resume_workers(App& app) {
  app.state.with_runtime([](RuntimeState& rt) { rt.workers_suspended = false; });
  start_all_workers(app);
}

}  // namespace agent_app::updater
