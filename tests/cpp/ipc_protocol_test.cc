/*
 * Tests the IPC wire protocol. parse_request turns one JSON line into an IpcRequest variant, and
 * ok_reply and error_reply build reply lines. token_matches compares tokens, auth_request_line
 * wraps a request in an auth envelope, and parse_reply reads a reply back. describe flattens a
 * decoded request into text, so each table row compares a single string. Cases cover accepted
 * lines in any key order, rejected lines, the auth nesting bound, the kMaxRequestLine length
 * bound, exact reply bytes and writer-to-reader round trips.
 */
#include "ipc/protocol.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::ipc {
namespace {

using namespace std::literals;

// A decoded request flattened into text, so that tables can state the
// expected result in one string: "status(name=a)", "history(name=a,limit=5)",
// "history(name=a,limit=none)", "auth(token=t,inner=list)", ...
std::string describe(const IpcRequest& request) {
  // One overload per alternative of IpcRequest. std::visit is ill-formed if any alternative has no
  // match, so a new request type cannot compile until it gets a case here.
  struct Describe {
    // Auth is held through a unique_ptr, so this overload takes the pointer and guards null. It
    // recurses through describe for the inner request, which gives nested text such as
    // "auth(token=a,inner=auth(token=b,inner=list))".
    std::string operator()(const std::unique_ptr<AuthRequest>& auth) const {
      if (!auth) return "auth(null)";
      return "auth(token=" + auth->token + ",inner=" + describe(auth->inner) + ")";
    }
    std::string operator()(const StatusRequest& r) const { return "status(name=" + r.name + ")"; }
    std::string operator()(const ListRequest&) const { return "list"; }
    // An empty optional prints "none". A missing limit and "limit":null therefore describe alike,
    // while a limit of 0 prints "0".
    std::string operator()(const HistoryRequest& r) const {
      return "history(name=" + r.name + ",limit=" + (r.limit ? std::to_string(*r.limit) : "none") + ")";
    }
    std::string operator()(const ShutdownRequest&) const { return "shutdown"; }
    std::string operator()(const CompactRequest&) const { return "compact"; }
    std::string operator()(const DoctorRequest&) const { return "doctor"; }
    std::string operator()(const RuntimeStatusRequest&) const { return "runtime_status"; }
    std::string operator()(const PauseRequest& r) const { return "pause(name=" + r.name + ")"; }
    std::string operator()(const ResumeRequest& r) const { return "resume(name=" + r.name + ")"; }
    std::string operator()(const CancelRequest& r) const { return "cancel(name=" + r.name + ")"; }
    std::string operator()(const TriggerRequest& r) const { return "trigger(name=" + r.name + ")"; }
  };
  return std::visit(Describe{}, request);
}

// One line that must be accepted, and the describe text its decoded request must produce.
struct ValidCase {
  std::string_view line;
  std::string_view decoded;
};

TEST(IpcParseRequestTest, DecodesValidLines) {
  // Each group exercises one rule of the reader. Unknown keys include keys that belong to another
  // variant, and they may repeat and hold any type, whereas repeating a known key is refused in
  // the next test.
  const ValidCase cases[] = {
      // Each variant, written the usual way.
      {"{\"cmd\":\"status\",\"name\":\"nightly\"}\n", "status(name=nightly)"},
      {"{\"cmd\":\"list\"}\n", "list"},
      {"{\"cmd\":\"history\",\"name\":\"a\",\"limit\":5}\n", "history(name=a,limit=5)"},
      {"{\"cmd\":\"history\",\"name\":\"a\"}\n", "history(name=a,limit=none)"},
      {"{\"cmd\":\"shutdown\"}\n", "shutdown"},
      {"{\"cmd\":\"compact\"}\n", "compact"},
      {"{\"cmd\":\"doctor\"}\n", "doctor"},
      {"{\"cmd\":\"runtime_status\"}\n", "runtime_status"},
      {"{\"cmd\":\"pause\",\"name\":\"a\"}\n", "pause(name=a)"},
      {"{\"cmd\":\"resume\",\"name\":\"a\"}\n", "resume(name=a)"},
      {"{\"cmd\":\"cancel\",\"name\":\"a\"}\n", "cancel(name=a)"},
      {"{\"cmd\":\"trigger\",\"name\":\"a\"}\n", "trigger(name=a)"},
      {"{\"cmd\":\"auth\",\"token\":\"s3cret\",\"inner\":{\"cmd\":\"list\"}}\n", "auth(token=s3cret,inner=list)"},
      // Keys in another order, "cmd" last.
      {"{\"name\":\"nightly\",\"cmd\":\"status\"}\n", "status(name=nightly)"},
      {"{\"name\":\"n\",\"cmd\":\"trigger\",\"x\":1}\n", "trigger(name=n)"},
      {"{\"token\":\"t\",\"inner\":{\"name\":\"n\",\"cmd\":\"cancel\"},\"cmd\":\"auth\"}\n",
       "auth(token=t,inner=cancel(name=n))"},
      {"{\"limit\":7,\"name\":\"a\",\"cmd\":\"history\"}\n", "history(name=a,limit=7)"},
      {"{\"name\":\"a\",\"cmd\":\"history\",\"limit\":7}\n", "history(name=a,limit=7)"},
      {"{\"inner\":{\"name\":\"x\",\"cmd\":\"status\"},\"token\":\"t\",\"cmd\":\"auth\"}\n",
       "auth(token=t,inner=status(name=x))"},
      {"{\"token\":\"t\",\"cmd\":\"auth\",\"inner\":{\"cmd\":\"doctor\"}}\n", "auth(token=t,inner=doctor)"},
      // Line endings and white space.
      {"{\"cmd\":\"list\"}\r\n", "list"},
      {"{\"cmd\":\"list\"}", "list"},
      {"{\"cmd\":\"list\"}  \t \n", "list"},
      {"  {\"cmd\":\"list\"}\n", "list"},
      {"{ \"cmd\" : \"status\" ,\t\"name\" : \"a\" }\r\n", "status(name=a)"},
      // Unknown keys are skipped, even repeated and of any type.
      {"{\"cmd\":\"list\",\"x\":1,\"x\":[1,{\"y\":null}],\"x\":\"s\"}\n", "list"},
      {"{\"x\":{\"cmd\":\"status\"},\"cmd\":\"list\",\"x\":true}\n", "list"},
      // Keys of another variant are unknown there.
      {"{\"cmd\":\"list\",\"name\":\"a\"}\n", "list"},
      {"{\"cmd\":\"list\",\"name\":\"a\",\"name\":5}\n", "list"},
      {"{\"name\":1,\"cmd\":\"shutdown\",\"limit\":\"x\",\"token\":[]}\n", "shutdown"},
      {"{\"cmd\":\"status\",\"name\":\"a\",\"limit\":3}\n", "status(name=a)"},
      {"{\"cmd\":\"auth\",\"token\":\"t\",\"inner\":{\"cmd\":\"list\",\"token\":\"u\",\"token\":\"v\"}}\n",
       "auth(token=t,inner=list)"},
      {"{\"cmd\":\"auth\",\"token\":\"t\",\"name\":\"n\",\"inner\":{\"cmd\":\"compact\"}}\n",
       "auth(token=t,inner=compact)"},
      // Limits: null, the bounds of u64.
      {"{\"cmd\":\"history\",\"name\":\"a\",\"limit\":null}\n", "history(name=a,limit=none)"},
      {"{\"cmd\":\"history\",\"name\":\"a\",\"limit\":0}\n", "history(name=a,limit=0)"},
      {"{\"cmd\":\"history\",\"name\":\"a\",\"limit\":18446744073709551615}\n",
       "history(name=a,limit=18446744073709551615)"},
      // Strings are unescaped.
      {"{\"cmd\":\"status\",\"name\":\"a\\\"b\\u00e9\\n\"}\n", "status(name=a\"b\xc3\xa9\n)"},
      {"{\"cmd\":\"status\",\"name\":\"\"}\n", "status(name=)"},
      // The parser accepts nested auth (the server refuses it).
      {"{\"cmd\":\"auth\",\"token\":\"a\",\"inner\":{\"cmd\":\"auth\",\"token\":\"b\",\"inner\":{\"cmd\":\"list\"}}}\n",
       "auth(token=a,inner=auth(token=b,inner=list))"},
  };
  // SCOPED_TRACE shows the offending line on failure. ASSERT_TRUE returns from the whole test at
  // the first line that does not decode, so *request is never dereferenced empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto request = parse_request(c.line);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(describe(*request), c.decoded);
  }
}

// `depth` auth wrappers around a list request.
std::string nested_auth(int depth, bool cmd_last = false) {
  // With cmd_last false, each wrapper opens with "cmd":"auth". With true, "cmd" is appended after
  // inner closes, so the variant is known only after the nested value is read. Depth 2 with
  // cmd_last false gives
  // {"cmd":"auth","token":"t","inner":{"cmd":"auth","token":"t","inner":{"cmd":"list"}}} plus a
  // line feed.
  std::string line;
  for (int i = 0; i < depth; ++i) {
    line += cmd_last ? "{\"token\":\"t\",\"inner\":" : "{\"cmd\":\"auth\",\"token\":\"t\",\"inner\":";
  }
  line += "{\"cmd\":\"list\"}";
  for (int i = 0; i < depth; ++i) line += cmd_last ? ",\"cmd\":\"auth\"}" : "}";
  return line + "\n";
}

TEST(IpcParseRequestTest, RejectsInvalidLines) {
  // Ten thousand levels is far beyond the 64 accepted in BoundsAuthNesting. deep_unknown nests
  // arrays under an unknown key, so the path that skips values has to refuse deep input too, not
  // only the auth path.
  const std::string deep = nested_auth(10'000);
  const std::string deep_cmd_last = nested_auth(10'000, true);
  const std::string deep_unknown = "{\"cmd\":\"list\",\"x\":" + std::string(10'000, '[') + std::string(10'000, ']') + "}\n";
  // The views point into the strings above, which outlive the loop. The sv suffix on the line
  // ending in \0 keeps that NUL byte inside the view; a plain literal would end before it.
  const std::string_view cases[] = {
      "",
      "\n",
      "\r\n",
      "   ",
      "not json\n",
      "{\"cmd\":\"list\"\n",
      "{\"cmd\":\"list\",}\n",
      "{cmd:\"list\"}\n",
      "[\"list\"]\n",
      "\"list\"\n",
      "null\n",
      "42\n",
      // "cmd" missing, unknown, mistyped or repeated.
      "{}\n",
      "{\"name\":\"a\"}\n",
      "{\"cmd\":\"STATUS\",\"name\":\"a\"}\n",
      "{\"cmd\":\"lists\"}\n",
      "{\"cmd\":\"\"}\n",
      "{\"cmd\":null}\n",
      "{\"cmd\":1}\n",
      "{\"cmd\":[\"list\"]}\n",
      "{\"cmd\":\"list\",\"cmd\":\"list\"}\n",
      "{\"x\":1,\"cmd\":\"list\",\"cmd\":\"list\"}\n",
      "{\"cmd\":\"list\",\"cmd\":\"status\",\"name\":\"a\"}\n",
      // Fields repeated.
      "{\"cmd\":\"status\",\"name\":\"a\",\"name\":\"a\"}\n",
      "{\"name\":\"a\",\"cmd\":\"status\",\"name\":\"b\"}\n",
      "{\"cmd\":\"history\",\"name\":\"a\",\"limit\":1,\"limit\":1}\n",
      "{\"cmd\":\"auth\",\"token\":\"t\",\"token\":\"t\",\"inner\":{\"cmd\":\"list\"}}\n",
      "{\"cmd\":\"auth\",\"token\":\"t\",\"inner\":{\"cmd\":\"list\"},\"inner\":{\"cmd\":\"list\"}}\n",
      // Limits that are not a plain unsigned 64-bit integer.
      "{\"cmd\":\"history\",\"name\":\"a\",\"limit\":5.0}\n",
      "{\"cmd\":\"history\",\"name\":\"a\",\"limit\":-1}\n",
      "{\"cmd\":\"history\",\"name\":\"a\",\"limit\":-0}\n",
      "{\"cmd\":\"history\",\"name\":\"a\",\"limit\":1e3}\n",
      "{\"cmd\":\"history\",\"name\":\"a\",\"limit\":1E3}\n",
      "{\"cmd\":\"history\",\"name\":\"a\",\"limit\":18446744073709551616}\n",
      "{\"cmd\":\"history\",\"name\":\"a\",\"limit\":99999999999999999999999}\n",
      "{\"cmd\":\"history\",\"name\":\"a\",\"limit\":\"5\"}\n",
      "{\"cmd\":\"history\",\"name\":\"a\",\"limit\":true}\n",
      "{\"cmd\":\"history\",\"name\":\"a\",\"limit\":[5]}\n",
      "{\"cmd\":\"history\",\"name\":\"a\",\"limit\":05}\n",
      // Required fields missing or mistyped.
      "{\"cmd\":\"status\"}\n",
      "{\"cmd\":\"history\",\"limit\":3}\n",
      "{\"cmd\":\"status\",\"name\":5}\n",
      "{\"cmd\":\"status\",\"name\":null}\n",
      "{\"cmd\":\"pause\"}\n",
      "{\"cmd\":\"resume\",\"name\":1}\n",
      "{\"cmd\":\"cancel\",\"name\":\"a\",\"name\":\"b\"}\n",
      "{\"cmd\":\"trigger\",\"limit\":1}\n",
      "{\"cmd\":\"auth\",\"inner\":{\"cmd\":\"list\"}}\n",
      "{\"cmd\":\"auth\",\"token\":\"t\"}\n",
      "{\"cmd\":\"auth\",\"token\":5,\"inner\":{\"cmd\":\"list\"}}\n",
      "{\"cmd\":\"auth\",\"token\":null,\"inner\":{\"cmd\":\"list\"}}\n",
      "{\"cmd\":\"auth\",\"token\":\"t\",\"inner\":\"list\"}\n",
      "{\"cmd\":\"auth\",\"token\":\"t\",\"inner\":[\"list\"]}\n",
      "{\"cmd\":\"auth\",\"token\":\"t\",\"inner\":null}\n",
      // An inner request that is itself invalid.
      "{\"cmd\":\"auth\",\"token\":\"t\",\"inner\":{}}\n",
      "{\"cmd\":\"auth\",\"token\":\"t\",\"inner\":{\"cmd\":\"STATUS\"}}\n",
      "{\"cmd\":\"auth\",\"token\":\"t\",\"inner\":{\"cmd\":\"status\"}}\n",
      "{\"inner\":{\"cmd\":\"list\",\"cmd\":\"list\"},\"cmd\":\"auth\",\"token\":\"t\"}\n",
      // Anything but white space after the value.
      "{\"cmd\":\"list\"} x\n",
      "{\"cmd\":\"list\"}{\"cmd\":\"list\"}\n",
      "{\"cmd\":\"list\"}\n{\"cmd\":\"list\"}\n",
      "{\"cmd\":\"list\"}\n\0"sv,
      // Bytes that are not UTF-8, in a field or in a skipped value.
      "{\"cmd\":\"status\",\"name\":\"\xff\"}\n",
      "{\"cmd\":\"list\",\"x\":\"\xc3\"}\n",
      // Hostile nesting: no crash, no request.
      deep,
      deep_cmd_last,
      deep_unknown,
  };
  // The trace is cut to 120 characters so the ten-thousand-level lines do not flood failure
  // output.
  for (const auto line : cases) {
    SCOPED_TRACE(line.substr(0, 120));
    EXPECT_FALSE(parse_request(line).has_value());
  }
}

TEST(IpcParseRequestTest, BoundsAuthNesting) {
  // Nesting up to the limit is the parser's to accept; beyond it nothing is
  // returned, whichever key comes first.
  for (const bool cmd_last : {false, true}) {
    SCOPED_TRACE(cmd_last ? "cmd last" : "cmd first");
    // Exactly 64 wrappers must still decode, whether "cmd" comes first or last in each wrapper.
    const auto within = parse_request(nested_auth(64, cmd_last));
    ASSERT_TRUE(within.has_value());
    // Steps through each auth wrapper with get_if until a non-auth alternative is reached. The
    // count must be 64 and the innermost request must be the list request.
    const IpcRequest* at = &*within;
    int depth = 0;
    while (const auto* auth = std::get_if<std::unique_ptr<AuthRequest>>(at)) {
      ++depth;
      at = &(*auth)->inner;
    }
    EXPECT_EQ(depth, 64);
    EXPECT_TRUE(std::holds_alternative<ListRequest>(*at));
    // One more level, 65, must return nothing.
    EXPECT_FALSE(parse_request(nested_auth(65, cmd_last)).has_value());
  }
}

TEST(IpcParseRequestTest, RefusesOverlongLines) {
  const std::string head = "{\"cmd\":\"status\",\"name\":\"";
  const std::string tail = "\"}\n";
  // Head, padding and tail add up to exactly kMaxRequestLine bytes, trailing line feed included.
  // The subtraction assumes the limit exceeds head plus tail.
  std::string longest = head + std::string(kMaxRequestLine - head.size() - tail.size(), 'n') + tail;
  ASSERT_EQ(longest.size(), kMaxRequestLine);
  EXPECT_TRUE(parse_request(longest).has_value());
  // One more 'n' inside the name keeps the JSON valid but makes the line one byte over the limit,
  // so it must be refused.
  longest.insert(head.size(), "n");
  EXPECT_FALSE(parse_request(longest).has_value());
}

// reply is computed when the table is built; expected holds its exact bytes.
struct ReplyCase {
  std::string_view what;
  std::string reply;
  std::string_view expected;
};

TEST(IpcReplyTest, WritesExactBytes) {
  // Keys are inserted out of order (zeta, alpha, mid at the top, b before a inside alpha). The
  // expected text therefore shows the writer sorts object keys at every depth.
  json::Object nested{{"zeta", json::Value(std::uint64_t{1})},
                      {"alpha", json::Value(json::Object{{"b", json::Value(true)}, {"a", json::Value()}})},
                      {"mid", json::Value(json::Array{json::Value("x"), json::Value(-2)})}};
  // The optional second argument appends a "stopped" key after data or message. Even an empty
  // reason is written, as "stopped":"".
  const ReplyCase cases[] = {
      {"ok null", ok_reply(json::Value()), "{\"status\":\"ok\",\"data\":null}\n"},
      {"ok string", ok_reply(json::Value("a\"b")), "{\"status\":\"ok\",\"data\":\"a\\\"b\"}\n"},
      {"ok empty object", ok_reply(json::Value(json::Object{})), "{\"status\":\"ok\",\"data\":{}}\n"},
      {"ok sorted at depth", ok_reply(json::Value(nested)),
       "{\"status\":\"ok\",\"data\":{\"alpha\":{\"a\":null,\"b\":true},\"mid\":[\"x\",-2],\"zeta\":1}}\n"},
      {"error plain", error_reply("timer not found: a"),
       "{\"status\":\"error\",\"message\":\"timer not found: a\"}\n"},
      {"error escaped", error_reply("say \"hi\"\nback\\slash\ttab\x01"),
       "{\"status\":\"error\",\"message\":\"say \\\"hi\\\"\\nback\\\\slash\\ttab\\u0001\"}\n"},
      {"error empty", error_reply(""), "{\"status\":\"error\",\"message\":\"\"}\n"},
      {"ok of a stopped engine", ok_reply(json::Value(), "disk \"full\""),
       "{\"status\":\"ok\",\"data\":null,\"stopped\":\"disk \\\"full\\\"\"}\n"},
      {"error of a stopped engine", error_reply("engine has already been shut down", ""),
       "{\"status\":\"error\",\"message\":\"engine has already been shut down\",\"stopped\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reply, c.expected);
  }
}

struct TokenCase {
  std::string_view given;
  std::string_view expected;
  bool matches;
};

TEST(IpcTokenTest, ComparesWholeTokens) {
  // Only whole, byte-equal tokens match. A one-byte change at either end, a prefix, a longer
  // string or an empty side all fail. Embedded NUL bytes count, so the comparison uses length and
  // bytes, not C-string ends.
  const TokenCase cases[] = {
      {"s3cret-token", "s3cret-token", true},
      {"", "", true},
      {"x3cret-token", "s3cret-token", false},
      {"s3cret-tokem", "s3cret-token", false},
      {"s3cret-token!", "s3cret-token", false},
      {"s3cret-token", "s3cret-token!", false},
      {"s3cret-toke", "s3cret-token", false},
      {"", "s3cret-token", false},
      {"s3cret-token", "", false},
      {"a\0b"sv, "a\0c"sv, false},
      {"a\0b"sv, "a\0b"sv, true},
      {"\x80", "\x00"sv, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.given) + " vs " + std::string(c.expected));
    EXPECT_EQ(token_matches(c.given, c.expected), c.matches);
  }
}

// Every request a client builds reads back as the same request, names that
// need escaping included.
TEST(IpcAuthRequestLineTest, ParsesBackToTheSameRequest) {
  // Names hold a quote, a backslash, a line feed, non-ASCII text and the empty string, so
  // auth_request_line has to escape them to stay valid JSON.
  std::vector<IpcRequest> requests;
  requests.emplace_back(StatusRequest{"nightly"});
  requests.emplace_back(ListRequest{});
  requests.emplace_back(HistoryRequest{"a", 5});
  requests.emplace_back(HistoryRequest{"a", std::nullopt});
  requests.emplace_back(HistoryRequest{"a", UINT64_MAX});
  requests.emplace_back(ShutdownRequest{});
  requests.emplace_back(CompactRequest{});
  requests.emplace_back(DoctorRequest{});
  requests.emplace_back(RuntimeStatusRequest{});
  requests.emplace_back(PauseRequest{"quote\"back\\slash"});
  requests.emplace_back(ResumeRequest{"line\nfeed"});
  requests.emplace_back(CancelRequest{"caf\u00e9"});
  requests.emplace_back(TriggerRequest{""});
  for (const IpcRequest& inner : requests) {
    // The token holds a quote as well. The expected text comes from describe on the original
    // request, so equal text shows every field survived the trip.
    const std::string line = auth_request_line("s3\"cret", inner);
    SCOPED_TRACE(line);
    ASSERT_TRUE(line.ends_with("}\n"));
    // The only line feed is the last byte, so an escaped name never splits the request across
    // lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the names hold
    const auto parsed = parse_request(line);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(describe(*parsed), "auth(token=s3\"cret,inner=" + describe(inner) + ")");
  }
}

TEST(IpcParseReplyTest, ReadsWhatTheServerWrites) {
  json::Object data;
  data.emplace("n", json::Value(std::uint64_t{3}));
  data.emplace("list", json::Array{json::Value("x"), json::Value()});
  // Each value (null, an object, an empty array) must read back equal to what ok_reply wrote.
  for (const json::Value& value : {json::Value(), json::Value(std::move(data)), json::Value(json::Array{})}) {
    const auto reply = parse_reply(ok_reply(value));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->data, value);
  }
  // An error reply exposes message with its quotes and line feed restored.
  const auto refused = parse_reply(error_reply("timer not found: \"a\"\n"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->message, "timer not found: \"a\"\n");
}

TEST(IpcParseReplyTest, RejectsLinesThatAreNoReply) {
  // Refused: empty or non-JSON input, a non-object, a status missing or other than "ok" and
  // "error", an error without a string message, and trailing text after the reply.
  for (const std::string_view line : {
           ""sv, "garbage\n"sv, "[]\n"sv, "{}\n"sv, "{\"status\":\"maybe\"}\n"sv, "{\"status\":1}\n"sv,
           "{\"status\":\"error\"}\n"sv, "{\"status\":\"error\",\"message\":5}\n"sv,
           "{\"status\":\"ok\",\"data\":1} x\n"sv}) {
    EXPECT_FALSE(parse_reply(line)) << line;
  }
}

}  // namespace
}  // namespace vesk::ipc
