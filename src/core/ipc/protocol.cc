/*
 * Reads and writes control-channel request lines, and builds and reads reply lines. read_request
 * opens the object, lets records::read_tag find "cmd" wherever it stands, and then reads the rest
 * with the field table of the variant at that index of kCommands. For an auth wrapper it recurses
 * into "inner" with a depth count. write_request mirrors this, always writing "cmd" first. Replies
 * are assembled from fixed text, the escaped payload and an optional "stopped" member, and
 * token_matches compares tokens byte by byte without leaving early.
 */
#include "ipc/protocol.h"

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"
#include "events/record_reader.h"
#include "utf8.h"

namespace vesk::ipc {
namespace {

using json::Reader;
using json::ReadResult;

// The values of "cmd", in the order of the IpcRequest alternatives.
constexpr std::array<std::string_view, 12> kCommands = {
    "auth",   "status",         "list",  "history", "shutdown", "compact",
    "doctor", "runtime_status", "pause", "resume",  "cancel",   "trigger",
};
// kCommands indices double as variant indices in both directions: read_request builds the
// alternative at tag->index, and write_request writes kCommands[request.index()].
static_assert(kCommands.size() == std::variant_size_v<IpcRequest>);

// Auth requests nested deeper than this are refused, so that a hostile line
// cannot exhaust the stack of the recursive decoder. Containers skipped as
// unknown values have the reader's own limit (json::kMaxDepth).
constexpr int kMaxAuthDepth = 64;

// Each variant's keys; "cmd" is field 0 of every one of them, so that a
// second "cmd" is a duplicate field like any other.
constexpr std::array<std::string_view, 3> kAuthFields = {"cmd", "token", "inner"};
constexpr std::array<std::string_view, 2> kNamedFields = {"cmd", "name"};
constexpr std::array<std::string_view, 3> kHistoryFields = {"cmd", "name", "limit"};
constexpr std::array<std::string_view, 1> kBareFields = {"cmd"};

// One helper assigns a read value into a string, an optional limit or an IpcRequest, and passes
// any read error on unchanged.
template <typename T>
ReadResult<void> store(ReadResult<T> result, auto& into) {
  if (!result) return std::unexpected(std::move(result.error()));
  into = *std::move(result);
  return {};
}

ReadResult<IpcRequest> read_request(Reader& in, int depth);

// Reads the remaining members of a request whose variant is known; field 0
// ("cmd") was either consumed already or is skipped here, its value having
// been checked by the scan.
template <typename ReadField>
ReadResult<void> read_fields(Reader& in, std::span<const std::string_view> fields, std::uint32_t required,
                             bool cmd_consumed, ReadField&& read_field) {
  return records::read_members(in, fields, required, cmd_consumed ? 1u : 0u, [&](std::size_t index) {
    if (index == 0) return in.skip_value();
    return read_field(index);
  });
}

ReadResult<IpcRequest> read_request(Reader& in, int depth) {
  // The top-level request is depth 0 and each nested auth adds one, so an inner request at depth
  // 65 is refused before its brace is read.
  if (depth > kMaxAuthDepth) return std::unexpected(in.custom("auth requests nested too deeply"));
  const std::size_t start = in.position();
  if (auto opened = in.begin_object("a request"); !opened) return std::unexpected(std::move(opened.error()));
  auto tag = records::read_tag(in, start, "cmd", kCommands);
  if (!tag) return std::unexpected(std::move(tag.error()));
  const bool consumed = tag->consumed;

  switch (tag->index) {
    case 0: {
      auto auth = std::make_unique<AuthRequest>();
      // All three fields are required: a wrapper without a token or without an inner request
      // fails.
      auto read = read_fields(in, kAuthFields, records::all_of(3), consumed, [&](std::size_t field) {
        if (field == 1) return store(in.read_string("a token string"), auth->token);
        // The inner value's kind is checked first, so a scalar there gets an error naming the
        // inner request instead of a nested read failure.
        auto kind = in.peek();
        if (!kind) return ReadResult<void>(std::unexpected(std::move(kind.error())));
        if (*kind != json::ValueKind::kObject) {
          return ReadResult<void>(std::unexpected(in.invalid_value("inner request", "an object")));
        }
        return store(read_request(in, depth + 1), auth->inner);
      });
      if (!read) return std::unexpected(std::move(read.error()));
      return IpcRequest(std::move(auth));
    }
    // Status, pause, resume, cancel and trigger carry only a name, so they share one field table
    // and differ only in the alternative built afterwards.
    case 1:
    case 8:
    case 9:
    case 10:
    case 11: {
      std::string name;
      auto read = read_fields(in, kNamedFields, records::all_of(2), consumed,
                              [&](std::size_t) { return store(in.read_string("a timer name"), name); });
      if (!read) return std::unexpected(std::move(read.error()));
      switch (tag->index) {
        case 1: return IpcRequest(StatusRequest{std::move(name)});
        case 8: return IpcRequest(PauseRequest{std::move(name)});
        case 9: return IpcRequest(ResumeRequest{std::move(name)});
        case 10: return IpcRequest(CancelRequest{std::move(name)});
        default: return IpcRequest(TriggerRequest{std::move(name)});
      }
    }
    case 3: {
      HistoryRequest history;
      // Only "cmd" and "name" are required, so an absent "limit" leaves the optional empty, with
      // the same meaning as null.
      auto read = read_fields(in, kHistoryFields, records::all_of(2), consumed, [&](std::size_t field) {
        if (field == 1) return store(in.read_string("a timer name"), history.name);
        auto is_null = in.read_null();
        if (!is_null) return ReadResult<void>(std::unexpected(std::move(is_null.error())));
        if (*is_null) {
          history.limit.reset();
          return ReadResult<void>();
        }
        // A value outside the unsigned 64-bit range, or one written with a fraction or exponent,
        // fails here.
        return store(in.read_u64("u64"), history.limit);
      });
      if (!read) return std::unexpected(std::move(read.error()));
      return IpcRequest(std::move(history));
    }
    // Indices 2, 4, 5, 6 and 7 carry nothing but "cmd". Their unknown keys are still read past by
    // read_members.
    default: {
      auto read = read_fields(in, kBareFields, records::all_of(1), consumed,
                              [&](std::size_t) { return ReadResult<void>(); });
      if (!read) return std::unexpected(std::move(read.error()));
      switch (tag->index) {
        case 2: return IpcRequest(ListRequest{});
        case 4: return IpcRequest(ShutdownRequest{});
        case 5: return IpcRequest(CompactRequest{});
        case 6: return IpcRequest(DoctorRequest{});
        default: return IpcRequest(RuntimeStatusRequest{});
      }
    }
  }
}

// Declared ahead because write_auth_members and write_request call each other for nested auth
// requests.
void write_request(json::Writer& out, const IpcRequest& request);

// The members of an auth request after its "cmd".
void write_auth_members(json::Writer& out, std::string_view token, const IpcRequest& inner) {
  out.key("token");
  out.string(token);
  out.key("inner");
  write_request(out, inner);
}

void write_request(json::Writer& out, const IpcRequest& request) {
  out.begin_object();
  out.key("cmd");
  out.string(kCommands[request.index()]);
  std::visit(
      [&]<typename T>(const T& variant) {
        if constexpr (std::is_same_v<T, std::unique_ptr<AuthRequest>>) {
          write_auth_members(out, variant->token, variant->inner);
        } else if constexpr (std::is_same_v<T, HistoryRequest>) {
          out.key("name");
          out.string(variant.name);
          out.key("limit");
          // An empty limit is written as null, which read_request turns back into an empty limit,
          // so a round trip keeps it.
          if (variant.limit) {
            out.u64(*variant.limit);
          } else {
            out.null();
          }
        } else if constexpr (requires { variant.name; }) {
          out.key("name");
          out.string(variant.name);
        }
      },
      request);
  out.end_object();
}

}  // namespace

// The wrapper is written directly from the token and a reference to `inner`, so no AuthRequest has
// to take ownership of the caller's request.
std::string auth_request_line(std::string_view token, const IpcRequest& inner) {
  std::string line;
  json::Writer out(line);
  out.begin_object();
  out.key("cmd");
  out.string(kCommands[0]);
  write_auth_members(out, token, inner);
  out.end_object();
  // The line feed is what the server's read_line waits for before it parses anything.
  line += '\n';
  return line;
}

std::optional<Reply> parse_reply(std::string_view line) {
  auto value = json::parse(line);
  if (!value || !value->is<json::Object>()) return std::nullopt;
  const json::Value* status = value->find("status");
  if (status == nullptr || !status->is<std::string>()) return std::nullopt;
  Reply reply;
  if (status->as<std::string>() == "ok") {
    reply.ok = true;
    // An ok reply without "data" is still accepted; the data then stays a default json::Value.
    if (const json::Value* data = value->find("data")) reply.data = *data;
    return reply;
  }
  const json::Value* message = value->find("message");
  // A status other than "ok" or "error", or an error reply without a string message, is not a
  // reply.
  if (status->as<std::string>() != "error" || message == nullptr || !message->is<std::string>()) return std::nullopt;
  reply.message = message->as<std::string>();
  return reply;
}

std::optional<IpcRequest> parse_request(std::string_view line) {
  // Size and UTF-8 are checked before any parsing, so an oversized or malformed line costs no
  // decoding.
  if (line.size() > kMaxRequestLine || !is_valid_utf8(line)) return std::nullopt;
  Reader in(line);
  auto request = read_request(in, 0);
  // finish fails on anything but white space after the value, so two objects on one line are
  // refused.
  if (!request || !in.finish()) return std::nullopt;
  return std::move(*request);
}

namespace {

// The callers leave the object open; this adds the optional "stopped" member, then the closing
// brace and the line feed that ends the reply.
void end_reply(std::string& out, const std::optional<std::string>& stopped) {
  if (stopped) {
    out += R"(,"stopped":)";
    json::append_escaped(out, *stopped);
  }
  out += "}\n";
}

}  // namespace

std::string ok_reply(const json::Value& data, const std::optional<std::string>& stopped) {
  std::string out = R"({"status":"ok","data":)";
  // The writer appends to `out` after the fixed prefix, so the data lands directly after "data":.
  json::Writer writer(out);
  json::write(writer, data);
  end_reply(out, stopped);
  return out;
}

std::string error_reply(std::string_view message, const std::optional<std::string>& stopped) {
  std::string out = R"({"status":"error","message":)";
  json::append_escaped(out, message);
  end_reply(out, stopped);
  return out;
}

bool token_matches(std::string_view given, std::string_view expected) {
  // Different lengths return at once, so the time taken can reveal only the length, not where the
  // bytes first differ.
  if (given.size() != expected.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Each byte pair adds its XOR bits to `acc`: 'a' ^ 'b' is 0x03, so any differing byte leaves
    // `acc` nonzero for good.
    acc |= static_cast<unsigned char>(given[i] ^ expected[i]);
    // The compiler may not assume anything about `acc` here, so it cannot
    // leave the loop once a difference has been seen.
    asm volatile("" : "+r"(acc));
  }
  return acc == 0;
}

}  // namespace vesk::ipc
