/*
 * Converts the snapshot types to JSON text and back. Each enum has a name table and each record a
 * field list, and both directions use the same tables and lists, through the overloads of write
 * and read that call each other for nested values. Writing builds an ordered JSON tree, which
 * text_of then prints. Reading parses the whole text first and then fills the records; a failure
 * is noted in the In of the object at hand and handed outward as text, with each level adding
 * where it happened, until the public function returns it as the unexpected value.
 */
#include "app/state/snapshot_json.hpp"

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json_read.hpp"

namespace agent_app {

namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// State names

template <class E>
using NameTable = std::pair<E, std::string_view>;

// Every enumerator needs a row in its table. One without a row is written as an empty string,
// which no table contains, so reading that text back fails with "unknown state".
constexpr NameTable<JobStatus> job_status_names[] = {
    {JobStatus::printing, "printing"},
    {JobStatus::printed, "printed"},
    {JobStatus::error, "error"},
};
constexpr NameTable<PairingState> pairing_state_names[] = {
    {PairingState::idle, "idle"},
    {PairingState::waiting, "waiting"},
    {PairingState::error, "error"},
};
constexpr NameTable<UpdateState> update_state_names[] = {
    {UpdateState::idle, "idle"},
    {UpdateState::checking, "checking"},
    {UpdateState::downloading, "downloading"},
    {UpdateState::uptodate, "uptodate"},
    {UpdateState::installing, "installing"},
    {UpdateState::error, "error"},
    {UpdateState::package_managed, "package_managed"},
};
constexpr NameTable<ConnState::Kind> conn_names[] = {
    {ConnState::Kind::Connecting, "connecting"},
    {ConnState::Kind::Online, "online"},
    {ConnState::Kind::Offline, "offline"},
    {ConnState::Kind::Unauthorized, "unauthorized"},
};

constexpr NameTable<JobStage> job_stage_names[] = {
    {JobStage::sent, "sent"},           {JobStage::printed, "printed"},
    {JobStage::paused, "paused"},       {JobStage::out_of_labels, "out_of_labels"},
    {JobStage::offline, "offline"},     {JobStage::jammed, "jammed"},
    {JobStage::door_open, "door_open"}, {JobStage::stopped, "stopped"},
    {JobStage::held, "held"},           {JobStage::cancelled, "cancelled"},
    {JobStage::failed, "failed"},       {JobStage::gone, "gone"},
};
constexpr NameTable<PrinterCondition> printer_condition_names[] = {
    {PrinterCondition::unknown, "unknown"},
    {PrinterCondition::idle, "idle"},
    {PrinterCondition::printing, "printing"},
    {PrinterCondition::stopped, "stopped"},
};

// The argument only selects the overload; its value is ignored. Returning a reference to the array
// keeps its size, which the range loops need. These overloads must stand before the templates that
// call them, because argument-dependent lookup does not search this unnamed namespace for the
// enums.
constexpr const auto& names_of(JobStatus) { return job_status_names; }
constexpr const auto& names_of(JobStage) { return job_stage_names; }
constexpr const auto& names_of(PrinterCondition) { return printer_condition_names; }
constexpr const auto& names_of(PairingState) { return pairing_state_names; }
constexpr const auto& names_of(UpdateState) { return update_state_names; }
constexpr const auto& names_of(ConnState::Kind) { return conn_names; }

// The view points at a string literal, so it stays valid for the life of the program; it is empty
// for a value without a row.
template <class E>
std::string_view name_in_table(E value) {
  for (const auto& [v, name] : names_of(value)) {
    if (v == value) return name;
  }
  return {};
}

template <class E>
std::optional<E> named(std::string_view name) {
  // E{} is passed only to pick the table. The comparison is exact, so "Printed" does not match
  // "printed".
  for (const auto& [v, n] : names_of(E{})) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The fields of each record, in their JSON order. Writing and reading both
// walk these lists, so a field is always read under the key it is written
// under.

template <class T, class M>
struct Field {
  const char* key;
  M T::*member;
};

// The parameter only selects the overload and is not read. A member left out of its list is
// neither written nor read, and keeps its default after reading. A newly listed optional or bool
// becomes required: text that lacks its key is rejected.
constexpr auto fields_of(const PrinterReason&) {
  return std::tuple(Field{"keyword", &PrinterReason::keyword}, Field{"text", &PrinterReason::text},
                    Field{"warning", &PrinterReason::warning}, Field{"blocks", &PrinterReason::blocks});
}

constexpr auto fields_of(const PrinterInfo&) {
  return std::tuple(Field{"name", &PrinterInfo::name}, Field{"driver", &PrinterInfo::driver},
                    Field{"is_default", &PrinterInfo::is_default}, Field{"state", &PrinterInfo::state},
                    Field{"accepting", &PrinterInfo::accepting}, Field{"reasons", &PrinterInfo::reasons},
                    Field{"waiting", &PrinterInfo::waiting});
}

constexpr auto fields_of(const ShopSummary&) {
  return std::tuple(Field{"device_id", &ShopSummary::device_id}, Field{"shop", &ShopSummary::shop},
                    Field{"device_name", &ShopSummary::device_name}, Field{"api_base", &ShopSummary::api_base},
                    Field{"conn", &ShopSummary::conn}, Field{"server_default", &ShopSummary::server_default},
                    Field{"journal_warning", &ShopSummary::journal_warning});
}

// The order of this list, not that of the struct, decides the JSON: "printer" comes before
// "status" here, though the struct declares them the other way round.
constexpr auto fields_of(const JobLogEntry&) {
  return std::tuple(Field{"shop", &JobLogEntry::shop}, Field{"device_id", &JobLogEntry::device_id},
                    Field{"id", &JobLogEntry::id}, Field{"label", &JobLogEntry::label},
                    Field{"printer", &JobLogEntry::printer}, Field{"status", &JobLogEntry::status},
                    Field{"error", &JobLogEntry::error}, Field{"at_ms", &JobLogEntry::at_ms},
                    Field{"cups_job", &JobLogEntry::cups_job}, Field{"stage", &JobLogEntry::stage},
                    Field{"stage_text", &JobLogEntry::stage_text}, Field{"stage_detail", &JobLogEntry::stage_detail});
}

constexpr auto fields_of(const PairingFlow&) {
  return std::tuple(Field{"state", &PairingFlow::state}, Field{"error", &PairingFlow::error},
                    Field{"user_code", &PairingFlow::user_code}, Field{"browser_url", &PairingFlow::browser_url});
}

constexpr auto fields_of(const UpdateStatus&) {
  return std::tuple(Field{"state", &UpdateStatus::state}, Field{"version", &UpdateStatus::version},
                    Field{"error", &UpdateStatus::error});
}

constexpr auto fields_of(const UiState&) {
  return std::tuple(Field{"version", &UiState::version}, Field{"hostname", &UiState::hostname},
                    Field{"paired", &UiState::paired}, Field{"shops", &UiState::shops},
                    Field{"default_api_base", &UiState::default_api_base},
                    Field{"last_api_base", &UiState::last_api_base}, Field{"printers", &UiState::printers},
                    Field{"log", &UiState::log}, Field{"autostart", &UiState::autostart},
                    Field{"pairing", &UiState::pairing}, Field{"update", &UiState::update});
}

// PairAnswer has no list of its own, since its JSON is not nested: it is the snapshot's object
// with this record added under one more key.
constexpr auto fields_of(const NewPairing&) {
  return std::tuple(Field{"device_id", &NewPairing::device_id}, Field{"shop", &NewPairing::shop},
                    Field{"device_name", &NewPairing::device_name}, Field{"api_base", &NewPairing::api_base});
}

// A type is a record exactly when fields_of accepts it, which steers it to the generic write and
// read. ConnState has no list, because its keys depend on its value, and so gets overloads of its
// own.
template <class T>
concept Record = requires(const T& r) {
  fields_of(r);
};

// Calls `visit(key, field)` for every field of `record`, in order.
template <class R, class Visit>
void for_each_field(R& record, Visit&& visit) {
  // The comma fold runs from left to right, which gives the keys their fixed order. R is deduced
  // as const when writing and as non-const when reading, so the same walk hands out either
  // read-only or assignable fields.
  std::apply([&](const auto&... field) { (visit(field.key, record.*(field.member)), ...); }, fields_of(record));
}

// ---------------------------------------------------------------------------
// Writing

OJson write(const std::string& text) { return OJson(text); }
// A character pointer passed to write would land here, because its conversion to bool is preferred
// to the one to std::string. That is why names and texts are passed as std::string.
OJson write(bool value) { return OJson(value); }
OJson write(std::uint64_t value) { return OJson(value); }

template <class E>
requires std::is_enum_v<E> OJson write(E value) { return OJson(std::string(name_in_table(value))); }

// The case is the value of "state"; only an offline store says why.
OJson write(const ConnState& conn) {
  OJson o = OJson::object();
  o["state"] = std::string(name_in_table(conn.kind));
  if (conn.kind == ConnState::Kind::Offline) o["error"] = conn.error;
  return o;
}

// Declared before any of the bodies because these templates call each other, as for a vector of
// records that hold optionals. Inside a template an unqualified call sees only the overloads
// declared above it, unless argument-dependent lookup finds more, and that does not look into this
// unnamed namespace for these types.
template <class T>
OJson write(const std::optional<T>& value);
template <class T>
OJson write(const std::vector<T>& items);
template <Record T>
OJson write(const T& record);

template <class T>
OJson write(const std::optional<T>& value) {
  return value ? write(*value) : OJson(nullptr);
}

template <class T>
OJson write(const std::vector<T>& items) {
  // Starting from array() makes an empty vector come out as []; a default-constructed value would
  // be null.
  OJson a = OJson::array();
  for (const auto& item : items) a.push_back(write(item));
  return a;
}

template <Record T>
OJson write(const T& record) {
  OJson o = OJson::object();
  for_each_field(record, [&o](const char* key, const auto& value) { o[key] = write(value); });
  return o;
}

// The text is compact, with non-ASCII characters left as they are. A replaced byte becomes U+FFFD,
// so such a text does not read back equal to the original.
std::string text_of(const OJson& value) {
  // Texts from outside are not always valid UTF-8; replace bad bytes rather
  // than fail the snapshot.
  return value.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// Reading

// The fields of one object, with access to the raw values where a field may
// be null or an object.
class In {
 public:
  // m_value is a reference, so the JSON value must outlive this reader.
  explicit In(const Json& value) : m_value(value), m_fields(value) {}

  agent_core::json::Fields& fields() { return m_fields; }
  bool ok() const { return m_fields.ok(); }
  const std::string& error() const { return m_fields.error(); }
  void fail(std::string text) { m_fields.fail(std::move(text)); }

  // The value of a key that must be present (null counts as present).
  const Json* present(const char* key) {
    // On anything but an object, find would return end and the key would be reported as missing;
    // this returns without recording a failure.
    if (!m_value.is_object()) return nullptr;
    auto it = m_value.find(key);
    if (it == m_value.end()) {
      fail("missing field \"" + std::string(key) + "\"");
      return nullptr;
    }
    return &*it;
  }

 private:
  const Json& m_value;
  agent_core::json::Fields m_fields;
};

// Only read_record and read_conn need declaring ahead. The read overloads take an In, a type of
// this unnamed namespace, so argument-dependent lookup finds them from the templates even when
// they are declared later.
template <Record T>
std::string read_record(const Json& value, T& out);
std::string read_conn(const Json& value, ConnState& out);

void read(In& in, const char* key, std::string& out) { out = in.fields().string(key); }
// The writer gives an absent value as null and never drops the key, so a missing key is a failure
// here and not another way to say "none".
void read(In& in, const char* key, std::optional<std::string>& out) {
  if (in.present(key) != nullptr) out = in.fields().opt_string(key);
}
void read(In& in, const char* key, bool& out) {
  if (in.present(key) != nullptr) out = in.fields().boolean_or(key, false);
}
void read(In& in, const char* key, std::uint64_t& out) { out = in.fields().u64(key); }
void read(In& in, const char* key, std::optional<std::uint64_t>& out) {
  if (in.present(key) != nullptr) out = in.fields().opt_u64(key);
}

template <class E>
requires std::is_enum_v<E>
void read(In& in, const char* key, E& out) {
  const std::string name = in.fields().string(key);
  // ok() covers the whole object, so an earlier failed field also ends the read here. The enum
  // then keeps its value, and no "unknown state" is reported on top of the real cause.
  if (!in.ok()) return;
  if (auto value = named<E>(name)) {
    out = *value;
  } else {
    in.fail("field \"" + std::string(key) + "\": unknown state \"" + name + "\"");
  }
}

template <class E>
requires std::is_enum_v<E>
void read(In& in, const char* key, std::optional<E>& out) {
  const Json* value = in.present(key);
  if (value == nullptr || value->is_null()) {
    out.reset();
    return;
  }
  // Read into a local first, so that `out` receives a value only when the name was recognised.
  E e{};
  read(in, key, e);
  if (in.ok()) out = e;
}

void read(In& in, const char* key, std::optional<ConnState>& out) {
  const Json* value = in.present(key);
  if (value == nullptr || value->is_null()) {
    out.reset();
    return;
  }
  ConnState conn;
  if (auto error = read_conn(*value, conn); !error.empty()) {
    in.fail("field \"" + std::string(key) + "\": " + error);
    return;
  }
  out = std::move(conn);
}

template <Record T>
void read(In& in, const char* key, T& out) {
  const Json* value = in.fields().object_or_missing(key);
  // present is called only for its side effect: it records the failure if the key is missing.
  if (value == nullptr) {
    (void)in.present(key);
    return;
  }
  // The nested record is read through an In of its own, so its failure has to be copied to the
  // outer one, which would otherwise still count as good.
  if (auto error = read_record(*value, out); !error.empty()) in.fail("field \"" + std::string(key) + "\": " + error);
}

template <Record T>
void read(In& in, const char* key, std::vector<T>& out) {
  const Json* items = in.fields().array(key);
  if (items == nullptr) return;
  out.clear();
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    T item;
    // Stops at the first bad item, counted from 0. An unknown name in the first printer gives:
    // field "printers", item 0: field "state": unknown state "busy". The items read before it stay
    // in `out`, so a caller must not use the vector after a failure.
    if (auto error = read_record((*items)[i], item); !error.empty()) {
      in.fail("field \"" + std::string(key) + "\", item " + std::to_string(i) + ": " + error);
      return;
    }
    out.push_back(std::move(item));
  }
}

template <Record T>
std::string read_record(const Json& value, T& out) {
  In in(value);
  // Every listed field is visited even after one has failed, so `out` may be partly filled; only
  // an empty returned string means success. Keys outside the list are not looked up, which lets
  // pair_answer_from_json read a snapshot from an object that holds one key more.
  for_each_field(out, [&in](const char* key, auto& field) { read(in, key, field); });
  return in.error();
}

std::string read_conn(const Json& value, ConnState& out) {
  In in(value);
  ConnState::Kind kind = ConnState::Kind::Connecting;
  read(in, "state", kind);
  if (!in.ok()) return in.error();
  out.kind = kind;
  // Mirrors the writer, which adds "error" only for an offline store; in any other state the key
  // is not looked at and the text is cleared.
  out.error = kind == ConnState::Kind::Offline ? in.fields().string("error") : std::string();
  return in.error();
}

// The parsed type does not keep the order of the keys, and reading finds each by name, so the
// fixed order matters only for the output.
std::expected<Json, std::string> parse(std::string_view text) {
  auto value = agent_core::json::parse_strict(text);
  if (!value) return std::unexpected("not a snapshot (" + value.error() + ")");
  return value;
}

}  // namespace

std::string_view name_of(JobStatus status) { return name_in_table(status); }
std::string_view name_of(JobStage stage) { return name_in_table(stage); }
std::string_view name_of(PrinterCondition state) { return name_in_table(state); }
std::string_view name_of(PairingState state) { return name_in_table(state); }
std::string_view name_of(UpdateState state) { return name_in_table(state); }
std::string_view name_of(ConnState::Kind kind) { return name_in_table(kind); }
std::optional<JobStatus> job_status_named(std::string_view name) { return named<JobStatus>(name); }

std::string to_json(const UiState& ui) { return text_of(write(ui)); }

std::string to_json(const PairAnswer& answer) {
  // The ordered object appends new keys, so "new_pairing" follows all the keys of the snapshot.
  OJson o = write(answer.state);
  o["new_pairing"] = write(answer.new_pairing);
  return text_of(o);
}

std::string to_json(const std::vector<PrinterInfo>& printers) { return text_of(write(printers)); }

std::expected<UiState, std::string> ui_state_from_json(std::string_view text) {
  auto value = parse(text);
  // An error from parse already starts with "not a snapshot", so it is passed on unchanged; one
  // from read_record gets that prefix below.
  if (!value) return std::unexpected(value.error());
  UiState ui;
  if (auto error = read_record(*value, ui); !error.empty()) return std::unexpected("not a snapshot (" + error + ")");
  return ui;
}

std::expected<PairAnswer, std::string> pair_answer_from_json(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  PairAnswer answer;
  // The same object is read twice: read_record makes its own reader for the snapshot's fields, and
  // this one serves only "new_pairing". The two failures therefore stay apart and get different
  // prefixes.
  In in(*value);
  if (auto error = read_record(*value, answer.state); !error.empty()) {
    return std::unexpected("not a snapshot (" + error + ")");
  }
  read(in, "new_pairing", answer.new_pairing);
  if (!in.ok()) return std::unexpected("not a pairing answer (" + in.error() + ")");
  return answer;
}

}  // namespace agent_app
