// devstore: a fake store on 127.0.0.1 for demos, end-to-end runs and
// benchmarks. It serves the job side of the store API (long poll, documents,
// acknowledgements, printer reports) from tests/support/job_store, the
// pairing side (pairing by code, browser pairing with an approval page,
// device revocation) from tests/support/pairing_store, plus a small control
// API under /_dev/ to queue jobs, add device tokens and pairing codes and
// script faults. It prints every request it receives (never a header value,
// so no token reaches the terminal) and every acknowledgement body.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/job_store.hpp"
#include "tests/support/pairing_store.hpp"
#include "tests/support/store_sim.hpp"

namespace {

using test_support::Endpoint;
using test_support::Fault;
using test_support::JobStore;
using test_support::SimExchange;
using test_support::SimReply;
using test_support::StoreJob;

// The pairing code devstore accepts unless told otherwise; its README names it.
constexpr std::string_view default_code = "123456";
// Stands in both for a missing --shop and for a /_dev/pair_code call that names no shop.
constexpr std::string_view default_shop = "devstore.myshopify.com";

// Printed to stdout for --help and to stderr after an unknown argument. The defaults named in it
// are typed by hand, so a change to Options or to the default constants has to be repeated here.
constexpr std::string_view usage_text =
    "usage: devstore [--port N] [--tls] [--token TOKEN [--device-id ID]]... [--default-printer NAME]\n"
    "                [--pair-code CODE]... [--shop SHOP] [--batch N] [--threads N] [--url-file PATH] [--quiet]\n"
    "\n"
    "  --port N              listen on 127.0.0.1:N (default 8787; 0 lets the system choose)\n"
    "  --tls                 HTTPS with a throwaway certificate; its path is printed (CURL_CA_BUNDLE)\n"
    "  --token TOKEN         a device token the store accepts (repeatable)\n"
    "  --device-id ID        the device id of the --token before it (default dev-<n>)\n"
    "  --default-printer P   the printer the store names in its printer-report answers\n"
    "  --pair-code CODE      a pairing code that pairs once (repeatable; default 123456)\n"
    "  --shop SHOP           the shop domain devices are paired with (default devstore.myshopify.com)\n"
    "  --batch N             jobs per poll answer (default 20)\n"
    "  --threads N           connections served at once; each held poll takes one (default 64)\n"
    "  --url-file PATH       write the base URL to PATH once listening\n"
    "  --quiet               print nothing per request\n"
    "\n"
    "Control API (no authentication; loopback only):\n"
    "  POST "
    "/_dev/enqueue?format=zpl&printer=Label[&token=T|&device=D&copies=N&order_name=..&order_id=..&id=..&type=..]\n"
    "       body = the document bytes (the device by its token or its id; either may be left out when only one\n"
    "       device is known)\n"
    "  POST /_dev/devices?token=T[&device_id=D&default_printer=P]\n"
    "  POST /_dev/pair_code?code=C[&shop=S&device=D]   one more pairing code, good for one pairing; with a\n"
    "       device id it pairs that device again: its queue moves to the new token, the old one is refused\n"

    "  POST /_dev/default_printer?token=T[&printer=P]     (no printer: null)\n"
    "  POST "
    "/_dev/fault?endpoint=poll|download|ack|report&kind=status|malformed|drop|drop_after_apply|cut_body|hold_forever\n"
    "       [&status=503][&count=N | &fraction=0.2&seed=1]   (malformed: the body is the answer)\n"
    "       [&add=1]   with a fraction: one more random fault beside the endpoint's others\n"
    "  POST /_dev/seed?seed=N           restarts the generator behind the random faults\n"
    "  POST /_dev/clear_faults\n"
    "  POST /_dev/replace_token?token=OLD   body = the new token; the old one is refused from then on\n"
    "  POST /_dev/batch?size=N\n"
    "  GET  /_dev/state     devices, queue lengths and counts\n"
    "  GET  /_dev/acks      every acknowledgement received\n"
    "  GET  /_dev/records   acknowledgements, poll answers and downloads; tokens appear only as\n"
    "                       token_n, their position in the order the store learned them (from 0);\n"
    "                       at_us is the receive time on the machine's monotonic clock\n";

// The command line as parse_args leaves it. The initial values are the documented defaults, except
// that pair_codes starts empty so that parse_args can tell whether a code was given.
struct Options {
  std::uint16_t port = 8787;
  bool tls = false;
  // Kept in command-line order, because --device-id changes the entry added last and main
  // registers the tokens in this order.
  std::vector<std::pair<std::string, std::string>> devices;  // token, device id
  std::optional<std::string> default_printer;
  std::vector<std::string> pair_codes;
  std::string shop{default_shop};
  std::size_t batch = 20;
  std::size_t threads = 64;
  std::string url_file;
  bool quiet = false;
};

// Succeeds only if the whole text is one number that fits T. Empty text, a value out of range and,
// for an unsigned T, a minus sign are refused. With "12a" the conversion stops at the a and the
// result is false although out already holds 12, so callers must not use out after a failure.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads the arguments from left to right; a single-valued option given twice keeps its last value.
// An empty result means the command line was refused, and main then ends with status 2.
std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the next argument as the value of the current option and moves i past it, so the loop
    // does not read it again as an option. It does not look at the text: after --shop, even
    // "--tls" would be taken as the value. Call it once per option.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (a == "--tls") {
      o.tls = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--port" || a == "--batch" || a == "--threads") {
      auto v = value();
      std::size_t n = 0;
      // The port limit is checked while n is still wide. The cast below would otherwise turn 65536
      // into 0, which asks the system to choose a port.
      if (!v || !parse_number(*v, n) || (a == "--port" && n > 65535)) {
        std::cerr << "devstore: " << a << " needs a number\n";
        return std::nullopt;
      }
      if (a == "--port") o.port = static_cast<std::uint16_t>(n);
      if (a == "--batch") o.batch = n;
      if (a == "--threads") o.threads = n;
    } else if (a == "--token") {
      auto v = value();
      if (!v || v->empty()) {
        std::cerr << "devstore: --token needs a value\n";
        return std::nullopt;
      }
      // The number is the position among the tokens: the list is still empty for the first, giving
      // dev-1, and the second gets dev-2 even if the first was renamed by --device-id.
      o.devices.emplace_back(std::string(*v), "dev-" + std::to_string(o.devices.size() + 1));
    } else if (a == "--device-id") {
      auto v = value();
      if (!v || v->empty() || o.devices.empty()) {
        std::cerr << "devstore: --device-id needs a value and follows a --token\n";
        return std::nullopt;
      }
      // Replaces the id generated for the latest token, which is why the check above refuses the
      // option while no token has been read.
      o.devices.back().second = std::string(*v);
    } else if (a == "--default-printer") {
      auto v = value();
      if (!v) return std::nullopt;
      o.default_printer = std::string(*v);
    } else if (a == "--pair-code" || a == "--shop") {
      auto v = value();
      if (!v || v->empty()) {
        std::cerr << "devstore: " << a << " needs a value\n";
        return std::nullopt;
      }
      if (a == "--shop") {
        o.shop = std::string(*v);
      } else {
        o.pair_codes.emplace_back(*v);
      }
    } else if (a == "--url-file") {
      auto v = value();
      if (!v) return std::nullopt;
      o.url_file = std::string(*v);
    } else if (a == "--help" || a == "-h") {
      std::cout << usage_text;
      std::exit(0);  // NOLINT(concurrency-mt-unsafe): arguments are read before any thread starts
    } else {
      std::cerr << "devstore: unknown argument " << a << "\n" << usage_text;
      return std::nullopt;
    }
  }
  // The default code applies only when no --pair-code was given; naming one code replaces it
  // instead of adding to it.
  if (o.pair_codes.empty()) o.pair_codes.emplace_back(default_code);
  return o;
}

// Turns the query of a fault request into a Fault. On failure it returns nothing and puts the
// reason in error, which the caller sends back as the 400 answer. The status parameter is checked
// before the kind is looked at, so a status that is not a number is refused even with kind=drop,
// which has no use for it.
std::optional<Fault> fault_from(const test_support::SimRequest& r, std::string& error) {
  const std::string kind = r.query_param("kind");
  int status = 0;
  const std::string status_text = r.query_param("status");
  if (!status_text.empty() && !parse_number(status_text, status)) {
    error = "status must be a number";
    return std::nullopt;
  }
  // A missing status and an explicit 0 both leave the variable at 0 and become 503.
  if (kind == "status") return Fault{Fault::Kind::Status, status ? status : 503, R"({"error":"store unavailable"})"};
  // The answer used without a body is well-formed JSON, but its job has the number 7 as id where
  // the store's own job ids are strings. It therefore exercises the reader's checks on fields and
  // not only its JSON parser.
  if (kind == "malformed") return Fault::malformed(r.body.empty() ? std::string(R"({"jobs":[{"id":7}]})") : r.body);
  if (kind == "drop") return Fault::drop();
  if (kind == "drop_after_apply") return Fault::drop_after_apply();
  if (kind == "cut_body") return Fault::cut_body();
  if (kind == "hold_forever") return Fault::hold_forever();
  error = "unknown fault kind '" + kind + "'";
  return std::nullopt;
}

std::optional<Endpoint> endpoint_from(std::string_view name) {
  if (name == "poll") return Endpoint::Poll;
  if (name == "download") return Endpoint::Download;
  if (name == "ack") return Endpoint::Ack;
  if (name == "report") return Endpoint::Report;
  return std::nullopt;
}

// A receive time as microseconds of the monotonic clock, which every process
// on the machine shares, so a driver can line records up with its own events.
long long at_us(test_support::SimClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Goes through the JSON library so that quotes and backslashes are escaped: some messages repeat a
// value from the query, as the unknown fault kind does.
SimReply bad_request(std::string text) {
  nlohmann::json j{{"error", std::move(text)}};
  return SimReply::json(400, j.dump());
}

// The store's components. Each registers its routes on the one simulator.
struct Components {
  // Has to be declared before pairing, whose initializer calls jobs.sim(). Members are built in
  // declaration order and destroyed in reverse, so the simulator is there for the whole life of
  // pairing.
  JobStore jobs;
  // Hands out devices by code or browser approval; the job side learns each
  // one's token as it is issued, before the agent hears of it.
  test_support::PairingStore pairing{jobs.sim(), test_support::PairingStore::WorkerTraffic::Leave};
  // The printer given to devices that arrive by pairing. It stays as constructed: the
  // /_dev/default_printer route changes a single device in the job store and leaves this value
  // alone.
  std::optional<std::string> default_printer;
  // Shared by generated job ids and generated device ids, so an enqueue followed by a new device,
  // neither naming an id, gives dev-1 and dev-2. It is atomic because it is increased without
  // taking the simulator's lock.
  std::atomic<std::uint64_t> next_id{1};
  // Both guarded by jobs.sim().lock(). `tokens` are the tokens accepted now;
  // `learned` every token ever accepted, in order, so records can name a
  // token by its position without showing it.
  std::vector<std::string> tokens;
  std::vector<std::string> learned;

  // The callback set here, like the control routes later, captures this, so the object must stay
  // at one address; main keeps it behind a unique_ptr. An exception from setting up the simulator
  // passes through to main, which reports it and ends with status 1.
  explicit Components(test_support::SimOptions options, std::optional<std::string> printer)
      : jobs(options), default_printer(std::move(printer)) {
    pairing.on_issue([this](const test_support::IssuedDevice& device) {
      // A device paired again keeps its queue under its new token, and its
      // old token is refused from then on, as a store revokes it.
      if (const auto old = token_of_device(device.device_id); old && jobs.replace_token(*old, device.token)) {
        // The lock is taken only after replace_token has returned and covers just the two lists.
        // The new token takes the old one's slot in tokens, so the device still counts once, while
        // learned keeps the old token and gains the new one at its end, which leaves the numbers
        // of earlier records unchanged.
        auto lk = jobs.sim().lock();
        std::replace(tokens.begin(), tokens.end(), *old, device.token);
        if (std::find(learned.begin(), learned.end(), device.token) == learned.end()) learned.push_back(device.token);
      } else {
        // Reached for a device id without a current token, and also when the job store declined
        // the replacement.
        add_device(device.token, device.device_id, default_printer);
      }
      std::printf("paired device %s for %s\n", device.device_id.c_str(), device.shop.c_str());
      (void)std::fflush(stdout);
    });
  }

  // The current token of a device id, if it has one.
  std::optional<std::string> token_of_device(const std::string& device_id) {
    // The list is copied under the lock and searched after its release, so device_of is called
    // without the lock held.
    std::vector<std::string> known;
    {
      auto lk = jobs.sim().lock();
      known = tokens;
    }
    for (const auto& token : known) {
      if (jobs.device_of(token) == device_id) return token;
    }
    return std::nullopt;
  }

  // Chooses the device a control request means: an explicit token first, then a device id, then
  // the only device known. An explicit token is returned without a check, so it is up to the
  // caller to handle one the store does not know; an unknown device id gives no result and does
  // not fall through to the single device.
  std::optional<std::string> pick_token(const test_support::SimRequest& r) {
    std::string token = r.query_param("token");
    if (!token.empty()) return token;
    if (const std::string device = r.query_param("device"); !device.empty()) return token_of_device(device);
    auto lk = jobs.sim().lock();
    // With no token or with two or more there is no clear choice, and the caller has to answer
    // with an error.
    if (tokens.size() == 1) return tokens.front();
    return std::nullopt;
  }

  // Registers the device with the job store first, before taking the lock for the two lists.
  // Adding a token again leaves both lists as they are, so its number in the records does not
  // change.
  void add_device(std::string token, std::string device_id, std::optional<std::string> printer) {
    jobs.add_device(token, std::move(device_id), std::move(printer));
    auto lk = jobs.sim().lock();
    if (std::find(learned.begin(), learned.end(), token) == learned.end()) learned.push_back(token);
    // The token is moved from only in this last step, since the searches and the copy into learned
    // still need it.
    if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(std::move(token));
  }

  // The position of each learned token.
  std::map<std::string, std::size_t> token_numbers() {
    // Returns its own map, so the records can be built without holding the lock. If A and B were
    // learned and A was then replaced by C, the map holds A as 0, B as 1 and C as 2.
    auto lk = jobs.sim().lock();
    std::map<std::string, std::size_t> out;
    for (std::size_t i = 0; i < learned.size(); ++i) out.emplace(learned[i], i);
    return out;
  }

  // Adds the control API to the simulator that also serves the store's own routes. Main calls it
  // once, after the command line's devices and codes are in place. The handlers take parameters
  // from the query, treat an empty one like a missing one, and answer refused input with status
  // 400.
  void register_control_routes() {
    auto& sim = jobs.sim();
    sim.route("POST", "/_dev/enqueue", [this](SimExchange& ex) {
      const auto& r = ex.request();
      auto token = pick_token(r);
      if (!token) return bad_request("name the device with token=... (several or no devices are known)");
      StoreJob job;
      job.id = r.query_param("id");
      if (job.id.empty()) job.id = "dev-" + std::to_string(next_id++);
      job.format = r.query_param("format");
      if (job.format.empty()) job.format = "zpl";
      // The optional fields are assigned only when the query has a value, so StoreJob's own
      // defaults hold for the rest.
      if (auto t = r.query_param("type"); !t.empty()) job.type = t;
      if (auto p = r.query_param("printer"); !p.empty()) job.printer = p;
      if (auto v = r.query_param("order_name"); !v.empty()) job.order_name = v;
      if (auto v = r.query_param("order_id"); !v.empty()) job.order_id = v;
      if (auto v = r.query_param("url"); !v.empty()) job.url = v;
      if (auto c = r.query_param("copies"); !c.empty()) {
        // Parsed as an unsigned 32-bit number, so -1, 1.5 and anything above 4294967295 are
        // refused, while 0 is accepted and passed on.
        std::uint32_t n = 0;
        if (!parse_number(c, n)) return bad_request("copies must be a whole number");
        job.copies = n;
      }
      job.document = r.body;
      // Copied before the job is moved into the store, because the answer has to name the id,
      // which may have been generated above.
      const std::string id = job.id;
      if (!jobs.enqueue(*token, std::move(job))) return bad_request("unknown token");
      nlohmann::json j{{"id", id}, {"bytes", r.body.size()}};
      return SimReply::json(200, j.dump());
    });
    sim.route("POST", "/_dev/devices", [this](SimExchange& ex) {
      const auto& r = ex.request();
      const std::string token = r.query_param("token");
      if (token.empty()) return bad_request("token=... is required");
      std::string device_id = r.query_param("device_id");
      if (device_id.empty()) device_id = "dev-" + std::to_string(next_id++);
      std::optional<std::string> printer;
      if (auto p = r.query_param("default_printer"); !p.empty()) printer = p;
      add_device(token, device_id, printer);
      nlohmann::json j{{"device_id", device_id}};
      return SimReply::json(200, j.dump());
    });
    sim.route("POST", "/_dev/pair_code", [this](SimExchange& ex) {
      const auto& r = ex.request();
      const std::string code = r.query_param("code");
      if (code.empty()) return bad_request("code=... is required");
      std::string shop = r.query_param("shop");
      if (shop.empty()) shop = std::string(default_shop);
      const std::string device = r.query_param("device");
      // Without a device id the pairing is not tied to a known device. With one, the on_issue
      // callback finds that device's current token when the code is redeemed and replaces it.
      pairing.accept_code(code, shop, device.empty() ? std::nullopt : std::optional<std::string>(device));
      return SimReply::json(200, R"({"ok":true})");
    });
    sim.route("POST", "/_dev/default_printer", [this](SimExchange& ex) {
      const auto& r = ex.request();
      auto token = pick_token(r);
      if (!token) return bad_request("name the device with token=...");
      // Left empty when the query names no printer, and passed on like that to clear the device's
      // default.
      std::optional<std::string> printer;
      if (auto p = r.query_param("printer"); !p.empty()) printer = p;
      jobs.set_default_printer(*token, printer);
      return SimReply::json(200, R"({"ok":true})");
    });
    // Sets faults in one of three ways: a number of faults (count, 1 if not given), a random share
    // of the requests (fraction), or a further random share beside those already set (fraction
    // with add=1). Endpoint and kind are checked first, so a refused request changes nothing.
    sim.route("POST", "/_dev/fault", [this](SimExchange& ex) {
      const auto& r = ex.request();
      auto endpoint = endpoint_from(r.query_param("endpoint"));
      if (!endpoint) return bad_request("endpoint must be poll, download, ack or report");
      std::string error;
      auto fault = fault_from(r, error);
      if (!fault) return bad_request(error);
      const bool add = r.query_param("add") == "1";
      if (auto f = r.query_param("fraction"); !f.empty()) {
        char* end = nullptr;
        const double fraction = std::strtod(f.c_str(), &end);
        std::uint32_t seed = 1;
        const std::string seed_text = r.query_param("seed");
        if (!seed_text.empty() && !parse_number(seed_text, seed)) return bad_request("bad seed");
        // The first test refuses text left over after the number: "0.2x" stops at the x, and "abc"
        // stops at its first letter. The range is written as a negated condition so that "nan",
        // which strtod accepts and which fails every comparison, is refused too.
        if (*end != '\0' || !(fraction >= 0 && fraction <= 1)) return bad_request("fraction must be between 0 and 1");
        if (add) {
          if (!jobs.add_fraction(*endpoint, *fault, fraction)) {
            return bad_request("the fractions of this endpoint would add up to more than 1");
          }
          // An added fault restarts the generator only if the request names a seed; otherwise the
          // random sequence already running goes on. The replacing form below passes a seed each
          // time, 1 by default, so that a repeated setup starts alike.
          if (!seed_text.empty()) jobs.seed_faults(seed);
        } else {
          jobs.inject_fraction(*endpoint, *fault, fraction, seed);
        }
      } else if (add) {
        return bad_request("add=1 needs a fraction");
      } else {
        std::size_t count = 1;
        // A missing count skips the parsing and keeps the 1 set above.
        if (auto c = r.query_param("count"); !c.empty() && !parse_number(c, count)) return bad_request("bad count");
        jobs.inject(*endpoint, *fault, count);
      }
      return SimReply::json(200, R"({"ok":true})");
    });
    sim.route("POST", "/_dev/seed", [this](SimExchange& ex) {
      std::uint32_t seed = 0;
      // The seed is required here, as empty text does not parse.
      if (!parse_number(ex.request().query_param("seed"), seed)) return bad_request("seed must be a whole number");
      jobs.seed_faults(seed);
      return SimReply::json(200, R"({"ok":true})");
    });
    sim.route("POST", "/_dev/replace_token", [this](SimExchange& ex) {
      const auto& r = ex.request();
      const std::string old_token = r.query_param("token");
      // The new token comes in the body so that it never shows in a printed
      // request line.
      const std::string new_token = r.body;
      if (old_token.empty() || new_token.empty())
        return bad_request("token=OLD and the new token as body are required");
      // The job store decides first, and the lists below follow only if it accepted the change; a
      // refusal leaves both lists as they were.
      if (!jobs.replace_token(old_token, new_token)) return bad_request("unknown old token, or the new one is in use");
      auto lk = jobs.sim().lock();
      std::replace(tokens.begin(), tokens.end(), old_token, new_token);
      if (std::find(learned.begin(), learned.end(), new_token) == learned.end()) learned.push_back(new_token);
      return SimReply::json(200, R"({"ok":true})");
    });
    sim.route("GET", "/_dev/records", [this](SimExchange&) {
      // Taken once, before the records are read. A token that is not in this snapshot is shown as
      // null, so the token itself does not appear in its place.
      const auto numbers = token_numbers();
      auto number_of = [&](const std::string& token) -> nlohmann::json {
        auto it = numbers.find(token);
        return it == numbers.end() ? nlohmann::json(nullptr) : nlohmann::json(it->second);
      };
      nlohmann::json acks = nlohmann::json::array();
      for (const auto& a : jobs.acks()) {
        acks.push_back({{"job_id", a.job_id},
                        {"token_n", number_of(a.token)},
                        {"body", a.body},
                        {"applied", a.applied},
                        {"faulted", a.faulted},
                        {"held", a.faulted && !a.applied},
                        {"at_us", at_us(a.received)}});
      }
      nlohmann::json polls = nlohmann::json::array();
      for (const auto& p : jobs.polls()) {
        polls.push_back({{"token_n", number_of(p.token)},
                         {"job_ids", p.job_ids},
                         {"faulted", p.faulted},
                         {"at_us", at_us(p.received)}});
      }
      nlohmann::json downloads = nlohmann::json::array();
      // Downloads are listed by document and carry no token number.
      for (const auto& d : jobs.downloads()) downloads.push_back({{"doc_id", d.doc_id}, {"faulted", d.faulted}});
      nlohmann::json j{{"acks", std::move(acks)},
                       {"polls", std::move(polls)},
                       {"downloads", std::move(downloads)},
                       {"rejected", jobs.rejected()}};
      // An acknowledgement body is whatever the client sent and may contain bytes that are not
      // valid UTF-8. The default dump throws on those; this handler puts the replacement character
      // in their place, so one odd body does not cost the whole answer. The -1 keeps the output on
      // one line.
      return SimReply::json(200, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
    sim.route("POST", "/_dev/clear_faults", [this](SimExchange&) {
      jobs.clear_faults();
      return SimReply::json(200, R"({"ok":true})");
    });
    sim.route("POST", "/_dev/batch", [this](SimExchange& ex) {
      std::size_t n = 0;
      // A missing size fails to parse and 0 is refused explicitly, since a poll answer limited to
      // no jobs would deliver nothing.
      if (!parse_number(ex.request().query_param("size"), n) || n == 0) return bad_request("size must be 1 or more");
      jobs.set_batch_size(n);
      return SimReply::json(200, R"({"ok":true})");
    });
    sim.route("GET", "/_dev/state", [this](SimExchange&) {
      std::vector<std::string> known;
      {
        auto lk = jobs.sim().lock();
        known = tokens;
      }
      nlohmann::json devices = nlohmann::json::array();
      for (const auto& t : known) {
        // A token for which the job store names no device is listed with an empty id instead of
        // being dropped.
        devices.push_back({{"device_id", jobs.device_of(t).value_or("")}, {"queued", jobs.queued(t)}});
      }
      const auto acks = jobs.acks();
      // Held means that a fault hit the acknowledgement and it was not applied. The records route
      // works out its held field by the same rule, so the two have to change together.
      const auto held = std::count_if(acks.begin(), acks.end(), [](const auto& a) { return a.faulted && !a.applied; });
      nlohmann::json j{
          {"devices", devices},         {"polls", jobs.polls().size()},     {"acks", acks.size()},
          {"acks_held", held},          {"reports", jobs.reports().size()}, {"downloads", jobs.downloads().size()},
          {"rejected", jobs.rejected()}};
      return SimReply::json(200, j.dump());
    });
    sim.route("GET", "/_dev/acks", [this](SimExchange&) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& a : jobs.acks()) {
        list.push_back({{"job_id", a.job_id}, {"body", a.body}, {"applied", a.applied}});
      }
      return SimReply::json(200, list.dump());
    });
  }
};

// The request target with the value of any token= parameter hidden.
std::string redacted(std::string target) {
  // Only a parameter named exactly token counts, so the match must follow ? or &; in
  // "?old_token=x" the character before it is an underscore and the search moves on.
  // "/_dev/enqueue?token=abc&format=zpl" becomes "/_dev/enqueue?token=***&format=zpl". Searching
  // on from at + 1 stays valid although the replacement changes the length, because it starts
  // before the replaced part.
  for (std::size_t at = target.find("token="); at != std::string::npos; at = target.find("token=", at + 1)) {
    if (at > 0 && target[at - 1] != '?' && target[at - 1] != '&') continue;
    const std::size_t start = at + 6;
    const std::size_t end = std::min(target.find('&', start), target.size());
    target.replace(start, end - start, "***");
  }
  return target;
}

// Prints what arrived since the last call: method and target of every
// request, and the body of every acknowledgement.
struct Echo {
  // How many entries of the simulator's request list have been printed. This and the counter below
  // work as positions, so they depend on both lists only growing at the end.
  std::size_t requests = 0;
  std::size_t acks = 0;

  // Prints requests first and acknowledgements second, so within one call an acknowledgement body
  // comes after all the new request lines and not directly below its own. The counters are not
  // locked; one thread at a time may use an Echo.
  void print_new(Components& c) {
    const auto all = c.jobs.sim().requests();
    for (; requests < all.size(); ++requests) {
      std::printf("%s %s\n", all[requests].method.c_str(), redacted(all[requests].target).c_str());
    }
    const auto acked = c.jobs.acks();
    for (; acks < acked.size(); ++acks) {
      std::printf("  ack %s %s%s\n", acked[acks].job_id.c_str(), acked[acks].body.c_str(),
                  acked[acks].applied ? "" : " (not applied: fault)");
    }
    (void)std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) return 2;

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the store or any other thread exists, because new threads inherit the mask. If
  // one thread had these signals unblocked, SIGINT or SIGTERM could be delivered there and end the
  // process by default action, and the sigwait below would not get to the orderly stop.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  test_support::SimOptions sim_options;
  sim_options.tls = options->tls;
  sim_options.threads = options->threads;
  sim_options.port = options->port;

  // Held by pointer so that it can be built inside the try block, used after it, and destroyed at
  // a chosen point near the end.
  std::unique_ptr<Components> store;
  try {
    store = std::make_unique<Components>(sim_options, options->default_printer);
  } catch (const std::exception& e) {
    std::cerr << "devstore: " << e.what() << "\n";
    return 1;
  }
  store->jobs.set_batch_size(options->batch);
  // Registered in command-line order before anything else is learned from the options, so these
  // tokens get the first numbers in /_dev/records.
  for (const auto& [token, device_id] : options->devices) {
    store->add_device(token, device_id, options->default_printer);
  }
  for (const auto& code : options->pair_codes) store->pairing.accept_code(code, options->shop);
  store->register_control_routes();

  // Asked of the simulator and not put together from the options, because with --port 0 the number
  // is known only once the system has chosen it.
  const std::string base = store->jobs.sim().base_url();
  std::printf("devstore listening on %s\n", base.c_str());
  if (options->tls)
    std::printf("TLS certificate (trust it with CURL_CA_BUNDLE): %s\n", store->jobs.sim().ca_file().c_str());
  // Names only the device id; the token is left out of the terminal output.
  for (const auto& [token, device_id] : options->devices) std::printf("device %s accepted\n", device_id.c_str());
  for (const auto& code : options->pair_codes) {
    std::printf("pairing code %s pairs once with %s\n", code.c_str(), options->shop.c_str());
  }
  std::printf("queue a label: curl -X POST '%s/_dev/enqueue?format=zpl&printer=Label' --data-binary @label.zpl\n",
              base.c_str());
  (void)std::fflush(stdout);
  if (!options->url_file.empty()) {
    // Written after the devices, codes and control routes are set up, so a script that waits for
    // the address finds them ready. The temporary stream closes at the end of the statement, which
    // puts the text in the file before the program goes on.
    std::ofstream(options->url_file) << base << "\n";
  }

  std::atomic<bool> stopping{false};
  std::thread echo_thread;
  if (!options->quiet) {
    // The thread uses stopping and store by reference, so it has to be joined before either goes
    // away.
    echo_thread = std::thread([&] {
      Echo echo;
      while (!stopping) {
        echo.print_new(*store);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // One more pass after the loop, for what arrived between the last round and the stop;
      // without it up to about 100 ms of requests could go unprinted.
      echo.print_new(*store);
    });
  }

  int sig = 0;
  // The main thread waits here for the whole run; SIGINT and SIGTERM both lead to the same orderly
  // stop.
  sigwait(&stop_signals, &sig);
  stopping = true;
  // With --quiet the thread was not started, and joining it would throw.
  if (echo_thread.joinable()) echo_thread.join();
  std::printf("devstore stopping\n");
  // Has to come after the join, since the echo thread reads the store until it ends.
  store.reset();
  return 0;
}
