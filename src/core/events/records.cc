/*
 * Encodes and decodes the log's JSON records from a compile-time table for each type: Record<T>
 * lists a record's keys with member pointers, and Union<V> gives a tagged variant's tag key and
 * tag values. write_value and read_value walk these tables recursively and pick a branch by the
 * member's C++ type: strings, timestamps, unsigned numbers, string lists, catch-up settings,
 * tagged unions, and otherwise plain records. Writing emits fields in table order and puts a
 * union's tag first. Reading accepts any key order through records::read_members and read_tag,
 * enforces required fields and rejects duplicates. The public functions at the end wrap this for
 * timestamps, timer specs and log entries.
 */
#include "events/records.h"

#include <array>
#include <tuple>
#include <utility>

#include "events/record_reader.h"

namespace vesk {
namespace {

// ---- Field lists: each record's keys in the order the writer emits them.

template <typename S, typename M>
struct Field {
  // This is the JSON key. Together with the member pointer below, it lets one table drive both
  // writing and reading.
  std::string_view name;
  M S::*member;
};

// Specialised once per record type. A type without a specialisation cannot be written or read as a
// plain record.
template <typename T>
struct Record;

// The key is the member's own name, stringized, so renaming a member changes the keys written to
// and expected from the log.
#define VESK_FIELD(S, name) Field<S, decltype(S::name)>{#name, &S::name}

// Each tuple lists its fields in the order the writer emits them. read_members tries the next
// listed key first, so keeping this order keeps decoding on its fast path.
template <> struct Record<CronSchedule> {
  static constexpr auto fields = std::tuple{VESK_FIELD(CronSchedule, expr)};
};
template <> struct Record<EverySchedule> {
  static constexpr auto fields = std::tuple{VESK_FIELD(EverySchedule, seconds)};
};
template <> struct Record<AtSchedule> {
  static constexpr auto fields = std::tuple{VESK_FIELD(AtSchedule, at)};
};
template <> struct Record<AfterSchedule> {
  static constexpr auto fields = std::tuple{VESK_FIELD(AfterSchedule, seconds), VESK_FIELD(AfterSchedule, registered_at)};
};
template <> struct Record<FixedBackoff> {
  static constexpr auto fields = std::tuple{VESK_FIELD(FixedBackoff, seconds)};
};
template <> struct Record<ExponentialBackoff> {
  static constexpr auto fields =
      std::tuple{VESK_FIELD(ExponentialBackoff, base_seconds), VESK_FIELD(ExponentialBackoff, max_seconds)};
};
template <> struct Record<LinearBackoff> {
  static constexpr auto fields = std::tuple{VESK_FIELD(LinearBackoff, base_seconds),
                                            VESK_FIELD(LinearBackoff, step_seconds),
                                            VESK_FIELD(LinearBackoff, max_seconds)};
};
// Only types read as standalone objects (RetryPolicy, TimerSpec, LogEntry) carry a name, which
// read_value passes to begin_object. Union alternatives go through read_fields, which needs no
// name.
template <> struct Record<RetryPolicy> {
  static constexpr std::string_view name = "struct RetryPolicy";
  static constexpr auto fields = std::tuple{VESK_FIELD(RetryPolicy, max_attempts), VESK_FIELD(RetryPolicy, backoff)};
};
template <> struct Record<TimerSpec> {
  static constexpr std::string_view name = "struct TimerSpec";
  static constexpr auto fields =
      std::tuple{VESK_FIELD(TimerSpec, id), VESK_FIELD(TimerSpec, schedule), VESK_FIELD(TimerSpec, retry),
                 VESK_FIELD(TimerSpec, timezone), VESK_FIELD(TimerSpec, created_at),
                 VESK_FIELD(TimerSpec, catch_up)};
};
template <> struct Record<LogEntry> {
  static constexpr std::string_view name = "struct LogEntry";
  static constexpr auto fields =
      std::tuple{VESK_FIELD(LogEntry, v), VESK_FIELD(LogEntry, ts), VESK_FIELD(LogEntry, event)};
};
template <> struct Record<TimerCreated> {
  static constexpr auto fields = std::tuple{VESK_FIELD(TimerCreated, spec)};
};
template <> struct Record<TimerUpdated> {
  static constexpr auto fields = std::tuple{VESK_FIELD(TimerUpdated, spec)};
};
template <> struct Record<TimerPaused> {
  static constexpr auto fields = std::tuple{VESK_FIELD(TimerPaused, timer_id), VESK_FIELD(TimerPaused, at)};
};
template <> struct Record<TimerResumed> {
  static constexpr auto fields = std::tuple{VESK_FIELD(TimerResumed, timer_id), VESK_FIELD(TimerResumed, at)};
};
template <> struct Record<TimerCancelled> {
  static constexpr auto fields = std::tuple{VESK_FIELD(TimerCancelled, timer_id), VESK_FIELD(TimerCancelled, at)};
};
template <> struct Record<RunDue> {
  static constexpr auto fields =
      std::tuple{VESK_FIELD(RunDue, timer_id), VESK_FIELD(RunDue, run_id), VESK_FIELD(RunDue, scheduled_at)};
};
// beside is a std::optional, so it is written only when set and is not required when read. The
// other four fields are required.
template <> struct Record<RunStarted> {
  static constexpr auto fields = std::tuple{VESK_FIELD(RunStarted, timer_id), VESK_FIELD(RunStarted, run_id),
                                            VESK_FIELD(RunStarted, started_at), VESK_FIELD(RunStarted, attempt),
                                            VESK_FIELD(RunStarted, beside)};
};
template <> struct Record<RunSucceeded> {
  static constexpr auto fields =
      std::tuple{VESK_FIELD(RunSucceeded, timer_id), VESK_FIELD(RunSucceeded, run_id),
                 VESK_FIELD(RunSucceeded, finished_at), VESK_FIELD(RunSucceeded, duration_ms)};
};
template <> struct Record<RunFailed> {
  static constexpr auto fields =
      std::tuple{VESK_FIELD(RunFailed, timer_id), VESK_FIELD(RunFailed, run_id), VESK_FIELD(RunFailed, finished_at),
                 VESK_FIELD(RunFailed, error), VESK_FIELD(RunFailed, attempt)};
};
template <> struct Record<RunRetrying> {
  static constexpr auto fields =
      std::tuple{VESK_FIELD(RunRetrying, timer_id), VESK_FIELD(RunRetrying, run_id),
                 VESK_FIELD(RunRetrying, attempt), VESK_FIELD(RunRetrying, next_retry_at)};
};
template <> struct Record<RunDead> {
  static constexpr auto fields =
      std::tuple{VESK_FIELD(RunDead, timer_id), VESK_FIELD(RunDead, run_id), VESK_FIELD(RunDead, at)};
};

#undef VESK_FIELD

// ---- Tagged unions: tag key, tag values in variant order, type name.

template <typename V>
struct Union;

// Tag values must stay in the order of the variant's alternatives. Writing indexes them by
// value.index(), and reading maps a tag back to the alternative with the same index.
constexpr std::string_view kScheduleKinds[] = {"cron", "every", "at", "after"};
constexpr std::string_view kBackoffKinds[] = {"fixed", "exponential", "linear"};

template <> struct Union<Schedule> {
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::span<const std::string_view> tags = kScheduleKinds;
  static constexpr std::string_view name = "internally tagged enum Schedule";
};
template <> struct Union<BackoffStrategy> {
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::span<const std::string_view> tags = kBackoffKinds;
  static constexpr std::string_view name = "internally tagged enum BackoffStrategy";
};
// Events use the key "type" and take their tags from kEventTags, whose length events.h checks
// against the variant's size.
template <> struct Union<Event> {
  static constexpr std::string_view tag_key = "type";
  static constexpr std::span<const std::string_view> tags = kEventTags;
  static constexpr std::string_view name = "internally tagged enum Event";
};

// True exactly for types that have a Union specialisation. read_value and write_value test it to
// take the tagged-object branch.
template <typename T>
concept IsUnion = requires { Union<T>::tag_key; };

// A field held in a std::optional is written only when it has a value and
// may be missing when read: records gain such fields without changing the
// text of records that do not use them.
template <typename T>
struct IsOptionalField : std::false_type {};
template <typename T>
struct IsOptionalField<std::optional<T>> : std::true_type {};

// Bit i set for every field of `S` that must be present.
template <typename S>
constexpr std::uint32_t required_fields() {
  // Walks the fields in table order, with bit starting at 1, so bit i matches fields[i]. For
  // example, RunStarted's five fields give 0b01111 = 15, which leaves beside optional.
  std::uint32_t mask = 0;
  std::uint32_t bit = 1;
  std::apply(
      [&](const auto&... field) {
        ((mask |= IsOptionalField<std::remove_cvref_t<decltype(std::declval<S>().*(field.member))>>::value ? 0 : bit,
          bit <<= 1),
         ...);
      },
      Record<S>::fields);
  return mask;
}

// "catch_up": true for no window, or the window in whole seconds.
constexpr std::string_view kCatchUpExpecting = "true or a number of seconds";

// ---- Writing.

template <typename T>
void write_value(json::Writer& out, const T& value);

template <typename M>
void write_field(json::Writer& out, std::string_view name, const M& value) {
  // An empty optional writes neither key nor value.
  if constexpr (IsOptionalField<M>::value) {
    if (!value) return;
    out.key(name);
    write_value(out, *value);
  } else {
    out.key(name);
    write_value(out, value);
  }
}

template <typename S>
void write_fields(json::Writer& out, const S& record) {
  std::apply([&](const auto&... field) { (write_field(out, field.name, record.*(field.member)), ...); },
             Record<S>::fields);
}

template <typename T>
void write_value(json::Writer& out, const T& value) {
  // The branch is chosen at compile time by the member's type. std::uint8_t, std::uint32_t and
  // std::uint64_t all take the unsigned branch and are written through u64.
  if constexpr (std::is_same_v<T, std::string>) {
    out.string(value);
  } else if constexpr (std::is_same_v<T, Instant>) {
    write_timestamp(out, value);
  } else if constexpr (std::is_unsigned_v<T>) {
    out.u64(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out.begin_array();
    for (const std::string& item : value) out.string(item);
    out.end_array();
  } else if constexpr (std::is_same_v<T, CatchUp>) {
    // A window is written as its number of seconds, and no window as true. false is never written.
    if (value.window_seconds) {
      out.u64(*value.window_seconds);
    } else {
      out.boolean(true);
    }
  } else if constexpr (IsUnion<T>) {
    // The tag is written as the object's first key, which lets read_tag take its in-place path
    // when the object is read back.
    out.begin_object();
    out.key(Union<T>::tag_key);
    out.string(Union<T>::tags[value.index()]);
    std::visit([&](const auto& alternative) { write_fields(out, alternative); }, value);
    out.end_object();
  } else {
    out.begin_object();
    write_fields(out, value);
    out.end_object();
  }
}

// ---- Reading.

template <typename T>
json::ReadResult<void> read_value(json::Reader& in, T& value);

// Names of a record's fields, with room for a leading tag key.
template <typename S>
constexpr auto field_names(std::string_view tag_key) {
  constexpr std::size_t count = std::tuple_size_v<decltype(Record<S>::fields)>;
  // Slot 0 holds the tag key and slots 1..count hold the field names in table order. For a plain
  // record the tag key is empty and read_fields drops slot 0.
  std::array<std::string_view, count + 1> names{};
  names[0] = tag_key;
  std::size_t i = 1;
  std::apply([&](const auto&... field) { ((names[i++] = field.name), ...); }, Record<S>::fields);
  return names;
}

// Reads the members of an object whose "{" (and possibly tag) is consumed.
// Index 0 stands for the tag key of a union member, or for nothing.
template <typename S>
json::ReadResult<void> read_fields(json::Reader& in, S& record, std::string_view tag_key, bool tag_consumed) {
  constexpr std::size_t count = std::tuple_size_v<decltype(Record<S>::fields)>;
  const auto names = field_names<S>(tag_key);
  const std::span<const std::string_view> listed =
      tag_key.empty() ? std::span<const std::string_view>(names).subspan(1) : std::span<const std::string_view>(names);
  // shift is 1 when slot 0 is the tag key, so field i sits at listed index i + shift. For example,
  // RunDead inside an event lists {"type", "timer_id", "run_id", "at"} with required mask 0b111 <<
  // 1 = 0b1110.
  const std::size_t shift = tag_key.empty() ? 0 : 1;
  // Keeps the highest field bit, count - 1 + shift, within the 32-bit masks that read_members
  // uses.
  static_assert(count < 32);
  const std::uint32_t fields_mask = required_fields<S>() << shift;
  return records::read_members(
      in, listed, fields_mask, tag_consumed ? 1u : 0u, [&](std::size_t index) -> json::ReadResult<void> {
        if (index < shift) return in.skip_value();
        json::ReadResult<void> result;
        std::size_t i = shift;
        std::apply(
            [&](const auto&... field) {
              ((i++ == index ? (void)(result = read_value(in, record.*(field.member))) : (void)0), ...);
            },
            Record<S>::fields);
        return result;
      });
}

template <typename V, std::size_t... I>
json::ReadResult<void> read_alternative(json::Reader& in, V& value, std::size_t index, bool tag_consumed,
                                        std::index_sequence<I...>) {
  // emplace<I> replaces whatever alternative the variant held with a default-constructed one of
  // the tag's type, and the fields are then read into it.
  json::ReadResult<void> result;
  ((index == I ? (void)(result = read_fields(in, value.template emplace<I>(), Union<V>::tag_key, tag_consumed))
               : (void)0),
   ...);
  return result;
}

template <typename T>
json::ReadResult<void> read_value(json::Reader& in, T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    auto text = in.read_string();
    if (!text) return std::unexpected(text.error());
    value.assign(*text);
    return {};
  } else if constexpr (std::is_same_v<T, Instant>) {
    auto at = read_timestamp(in);
    if (!at) return std::unexpected(at.error());
    value = *at;
    return {};
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    auto n = in.read_u8();
    if (!n) return std::unexpected(n.error());
    value = *n;
    return {};
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    auto n = in.read_u32();
    if (!n) return std::unexpected(n.error());
    value = *n;
    return {};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    auto n = in.read_u64();
    if (!n) return std::unexpected(n.error());
    value = *n;
    return {};
  } else if constexpr (IsOptionalField<T>::value) {
    // A present key engages the optional and reads into its new value. An absent key leaves it
    // untouched, which read_members allows because optional fields are not required.
    return read_value(in, value.emplace());
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // Elements are appended to value until the closing bracket ends the loop.
    if (auto opened = in.begin_array("a sequence of strings"); !opened) return opened;
    while (true) {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto text = in.read_string();
      if (!text) return std::unexpected(text.error());
      value.emplace_back(*text);
    }
  } else if constexpr (std::is_same_v<T, CatchUp>) {
    // The kind of the next value picks the form: true means no window, false is rejected, and
    // anything else must read as an unsigned count of seconds.
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == json::ValueKind::kBool) {
      auto on = in.read_bool(kCatchUpExpecting);
      if (!on) return std::unexpected(on.error());
      if (!*on) return std::unexpected(in.invalid_value("boolean `false`", kCatchUpExpecting));
      value.window_seconds.reset();
      return {};
    }
    auto seconds = in.read_u64(kCatchUpExpecting);
    if (!seconds) return std::unexpected(seconds.error());
    value.window_seconds = *seconds;
    return {};
  } else if constexpr (IsUnion<T>) {
    // The position before "{" is kept so that read_tag can rewind to it when the tag key does not
    // come first.
    const std::size_t start = in.position();
    if (auto opened = in.begin_object(Union<T>::name); !opened) return opened;
    auto tag = records::read_tag(in, start, Union<T>::tag_key, Union<T>::tags);
    if (!tag) return std::unexpected(tag.error());
    return read_alternative(in, value, tag->index, tag->consumed,
                            std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    // Plain records have no tag, so read_fields gets an empty tag key and starts with no fields
    // seen.
    if (auto opened = in.begin_object(Record<T>::name); !opened) return opened;
    return read_fields(in, value, {}, false);
  }
}

}  // namespace

// Events that carry a spec (created, updated) report spec.id, and all others their timer_id. The
// returned reference points into event and is valid only as long as event is.
const std::string& event_timer_id(const Event& event) {
  return std::visit(
      [](const auto& e) -> const std::string& {
        if constexpr (requires { e.spec; }) {
          return e.spec.id;
        } else {
          return e.timer_id;
        }
      },
      event);
}

void write_timestamp(json::Writer& out, Instant at) { out.string(format_rfc3339(at)); }

json::ReadResult<Instant> read_timestamp(json::Reader& in) {
  auto text = in.read_string("an RFC 3339 timestamp");
  if (!text) return std::unexpected(text.error());
  const auto at = parse_rfc3339(*text);
  if (!at) {
    // The error quotes the rejected text.
    return std::unexpected(in.invalid_value("string \"" + std::string(*text) + "\"", "an RFC 3339 timestamp"));
  }
  return *at;
}

void write_timer_spec(json::Writer& out, const TimerSpec& spec) { write_value(out, spec); }

json::ReadResult<TimerSpec> read_timer_spec(json::Reader& in) {
  TimerSpec spec;
  if (auto read = read_value(in, spec); !read) return std::unexpected(read.error());
  return spec;
}

void write_log_entry(json::Writer& out, const LogEntry& entry) { write_value(out, entry); }

std::string encode_log_entry(const LogEntry& entry) {
  // The writer appends the entry's JSON into this local string, which is then returned.
  std::string line;
  line.reserve(128);
  json::Writer out(line);
  write_log_entry(out, entry);
  return line;
}

json::ReadResult<LogEntry> decode_log_entry(std::string_view line) {
  json::Reader in(line);
  LogEntry entry;
  if (auto read = read_value(in, entry); !read) return std::unexpected(read.error());
  // The reader must also finish successfully after the object. A line whose finish() fails is
  // rejected even when the entry itself decoded.
  if (auto end = in.finish(); !end) return std::unexpected(end.error());
  return entry;
}

json::Value log_entry_to_value(const LogEntry& entry) {
  // The generic form is the written form with every object's keys sorted.
  auto value = json::parse(encode_log_entry(entry));
  // If the reparse fails, a default-constructed json::Value comes back instead of an error.
  return value ? std::move(*value) : json::Value();
}

}  // namespace vesk
