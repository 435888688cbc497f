// Pure parts of the store client: URL rules, record readers, body bytes,
// error texts.

#include <gtest/gtest.h>

#include "build_info.hpp"
#include "core/api.hpp"

namespace agent_core {
namespace {

// The order of steps matters: trim white space, take the default if nothing is left, and only then
// cut trailing slashes. So "  b/// " becomes "b///" and then "b", while "///" is not blank, skips
// the default and ends up empty.
TEST(ResolveApiBase, BlankTextTakesTheDefaultAndOtherwiseTrims) {
  struct Case {
    // Absent and empty are separate inputs that have to give the same result.
    std::optional<std::string_view> typed;
    std::string expected;
    const char* why;
  };
  // Taken from the build, so the test holds for whichever default is built in.
  const std::string def(build::default_api_base);
  // The no-break space is two bytes in UTF-8, so a trim that looks at single ASCII characters
  // would leave it standing and miss the default.
  const Case cases[] = {
      {std::nullopt, def, "absent"},
      {"", def, "empty"},
      {"   ", def, "white space only"},
      {"\u00a0\t", def, "Unicode white space only"},
      {"  b/// ", "b", "trimmed, then trailing slashes removed"},
      {"b/x/", "b/x", "a path in the base stays"},
      {"///", "", "blankness is judged before the slashes go"},
      {"https://store.example/", "https://store.example", "one trailing slash"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "no scheme or form check"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_api_base(c.typed), c.expected) << c.why;
}

// The base loses all its trailing slashes and the path gets exactly one in front: "b///" and
// "x.json" give "b/x.json". An empty base is no error here; it yields the bare path, which has no
// host and which the HTTP client then refuses as a URL.
TEST(JoinUrl, AbsoluteUrlsPassAndPathsJoinWithOneSlash) {
  struct Case {
    std::string_view base, path, expected;
  };
  const Case cases[] = {
      {"b/", "/companion/pair.json", "b/companion/pair.json"},
      {"b", "x.json", "b/x.json"},
      {"b///", "x.json", "b/x.json"},
      {"b", "/x.json", "b/x.json"},
      {"b", "https://cdn.example/doc.pdf", "https://cdn.example/doc.pdf"},
      {"b", "http://cdn.example/doc.pdf", "http://cdn.example/doc.pdf"},
      // Only the exact lower-case prefixes count as absolute.
      {"b", "HTTPS://cdn.example/x", "b/HTTPS://cdn.example/x"},
      {"b", "ftp://cdn.example/x", "b/ftp://cdn.example/x"},
      {"", "/companion/device.json", "/companion/device.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_url(c.base, c.path), c.expected) << c.base << " + " << c.path;
}

// The prefix alone passes, so nothing has to follow it. The text cbd is too short to compare,
// CBD_abc differs in case, and abcd_cbd_ holds the prefix only at its end, which does not count.
TEST(TokenPrefix, TokenMustStartWithThePrefixAndBeAtLeastAsLong) {
  // The cases below spell the prefix out. With another prefix in the build they would all be
  // meaningless, so the test stops here.
  ASSERT_EQ(build::token_prefix, "cbd_");
  struct Case {
    std::string_view token;
    bool ok;
  };
  const Case cases[] = {
      {"cbd_abc", true},  {"cbd_", true},     {"cbd", false},       {"", false},
      {"xyz_abc", false}, {"CBD_abc", false}, {"abcd_cbd_", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_token_prefix(c.token), c.ok) << c.token;
}

// Network and invalid response errors get a lead-in. A server error shows its bare message, so the
// 500 is not visible in the text and has to be read from the status field.
TEST(ApiErrorDisplay, EachKindHasItsText) {
  EXPECT_EQ(display(ApiError::network("Couldn't connect to server")), "network error: Couldn't connect to server");
  EXPECT_EQ(display(ApiError::token_rejected()), "device token rejected (pairing revoked?)");
  EXPECT_EQ(display(ApiError::server("boom", 500)), "boom");
  EXPECT_EQ(display(ApiError::invalid_response("unexpected token format")),
            "invalid server response: unexpected token format");
}

// A 401 comes first and ignores the body. Otherwise a string under error is the message, and
// anything else gives HTTP and the number. A repeated error key counts as unreadable, so neither a
// nor b is picked, and the number 7 is not turned into text. A 302 goes the same way as 4xx and
// 5xx, because the function does not ask whether the status is an error.
TEST(ErrorFromResponse, MapsStatusAndBody) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string shown;
    ApiError::Kind kind;
  };
  const Case cases[] = {
      {401, R"({"error":"revoked"})", "device token rejected (pairing revoked?)", ApiError::Kind::TokenRejected},
      {500, R"({"error":"boom"})", "boom", ApiError::Kind::Server},
      {404, "<html><body>Not Found</body></html>", "HTTP 404", ApiError::Kind::Server},
      {422, R"({"error":null})", "HTTP 422", ApiError::Kind::Server},
      {503, "", "HTTP 503", ApiError::Kind::Server},
      {400, R"({"message":"no"})", "HTTP 400", ApiError::Kind::Server},
      {400, R"({"error":"a","error":"b"})", "HTTP 400", ApiError::Kind::Server},
      {400, R"({"error":7})", "HTTP 400", ApiError::Kind::Server},
      {302, R"({"error":"moved"})", "moved", ApiError::Kind::Server},
  };
  for (const auto& c : cases) {
    // The headers stay empty, so the mapping cannot lean on a content type: the HTML page is
    // dropped because it does not parse.
    HttpResponse r{.status = c.status, .body = c.body, .headers = {}};
    ApiError e = error_from_response(r);
    EXPECT_EQ(e.kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(display(e), c.shown) << c.status << " " << c.body;
    if (e.kind == ApiError::Kind::Server) {
      EXPECT_EQ(e.status, c.status);
    }
  }
}

// Tests both edges of the range: 200 and 299 pass, their neighbours 199 and 300 do not. A redirect
// status that reaches this check is therefore an error, not a success without a body.
TEST(CheckStatus, PassesOnly2xx) {
  for (std::uint16_t s : {200, 201, 204, 299}) {
    EXPECT_TRUE(check_status(HttpResponse{.status = s, .body = "x", .headers = {}}).has_value()) << s;
  }
  for (std::uint16_t s : {199, 300, 401, 500}) {
    EXPECT_FALSE(check_status(HttpResponse{.status = s, .body = "", .headers = {}}).has_value()) << s;
  }
}

TEST(RequestBodies, AreCompactWithKeysInAscendingOrder) {
  EXPECT_EQ(pair_with_code_body("123456", "Büro-Mac"), R"({"code":"123456","kind":"print_agent","name":"Büro-Mac"})");
  EXPECT_EQ(agent_pairing_start_body("demo.myshopify.com", "host \"1\""),
            R"({"name":"host \"1\"","shop":"demo.myshopify.com"})");
}

// An unknown key is skipped along with its value, even if that is an array, so a store that adds
// keys does not break pairing.
TEST(ReadPairResponse, AcceptsOptionalNullsAndSkipsUnknownKeys) {
  auto r = read_pair_response(R"({"token":"cbd_x","device_id":"d1","shop":"s.myshopify.com","name":null,"extra":[1]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (PairResponse{"cbd_x", "d1", "s.myshopify.com", std::nullopt, std::nullopt}));

  // The token t has no prefix and still passes: the reader checks only the shape of the record,
  // and the prefix is a separate step in the client calls.
  auto named = read_pair_response(R"({"token":"t","device_id":"d","shop":"s","name":"Desk","kind":"print_agent"})");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->name, "Desk");
  EXPECT_EQ(named->kind, "print_agent");
}

// Apart from the empty text, each body is a complete record with a single fault, so a failure here
// points to the one rule that no longer holds. A null is fine for name but not for shop, since
// only name and kind are optional.
TEST(ReadPairResponse, RejectsBrokenRecords) {
  const char* bodies[] = {
      R"({"token":"cbd_x","device_id":"d"})",                        // no shop
      R"({"token":"cbd_x","device_id":"d","shop":"s","shop":"t"})",  // duplicate key
      R"({"token":5,"device_id":"d","shop":"s"})",                   // wrong type
      R"({"token":"cbd_x","device_id":"d","shop":"s","name":3})",    // wrong optional type
      R"({"token":"cbd_x","device_id":"d","shop":null})",            // required null
      R"([{"token":"cbd_x","device_id":"d","shop":"s"}])",           // not an object
      R"({"token":"cbd_x","device_id":"d","shop":"s"} trailing)",    // trailing text
      "",
  };
  for (const char* b : bodies) EXPECT_FALSE(read_pair_response(b)) << b;
}

// All six keys are required. The numbers are whole and unsigned: -1 must not wrap round to a huge
// wait and 1.5 must not be cut to 1, so both fail the record. A null does not count as a value for
// expires_in either.
TEST(ReadAgentPairingStart, NeedsEveryKeyWithUnsignedNumbers) {
  auto ok = read_agent_pairing_start(
      R"({"request_id":"r1","poll_token":"p","user_code":"ABCD-1234","browser_url":"https://x/approve","expires_in":600,"interval":5})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (AgentPairingStart{"r1", "p", "ABCD-1234", "https://x/approve", 600, 5}));

  const char* bad[] = {
      R"({"request_id":"r1","poll_token":"p","user_code":"u","browser_url":"b","expires_in":600})",
      R"({"request_id":"r1","poll_token":"p","user_code":"u","browser_url":"b","expires_in":600,"interval":-1})",
      R"({"request_id":"r1","poll_token":"p","user_code":"u","browser_url":"b","expires_in":600,"interval":1.5})",
      R"({"request_id":"r1","poll_token":"p","user_code":"u","browser_url":"b","expires_in":null,"interval":5})",
  };
  for (const char* b : bad) EXPECT_FALSE(read_agent_pairing_start(b)) << b;
}

// The status value picks the case, and the remaining keys are read to suit it. For pending,
// retry_in may be absent or null and gives nullopt both times, and a missing seen means false. An
// approved answer carries the pairing record in the same object, next to status.
TEST(ReadAgentPairingStatus, DecodesEachCase) {
  using S = AgentPairingStatus;
  struct Case {
    const char* body;
    S expected;
  };
  const Case cases[] = {
      {R"({"status":"pending"})", S{S::Pending{false, std::nullopt}}},
      {R"({"status":"pending","seen":true,"retry_in":7})", S{S::Pending{true, 7}}},
      {R"({"status":"pending","retry_in":null})", S{S::Pending{false, std::nullopt}}},
      {R"({"status":"failed","code":"companion_disabled"})", S{S::Failed{"companion_disabled"}}},
      {R"({"status":"approved","token":"cbd_t","device_id":"d","shop":"s","name":null})",
       S{S::Approved{PairResponse{"cbd_t", "d", "s", std::nullopt, std::nullopt}}}},
  };
  for (const auto& c : cases) {
    auto r = read_agent_pairing_status(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.body;
  }
}

// The two optional keys of pending differ: retry_in may be null, but seen must be a boolean if it
// is there at all. An approved answer must be a complete pairing record, so a missing shop fails
// it. A repeated status fails even though both values are known ones, since neither may win.
TEST(ReadAgentPairingStatus, RejectsUnknownOrIncompleteCases) {
  const char* bad[] = {
      R"({})",
      R"({"status":"expired"})",
      R"({"status":"failed"})",
      R"({"status":"pending","seen":null})",
      R"({"status":"pending","seen":"yes"})",
      R"({"status":"pending","retry_in":-3})",
      R"({"status":"approved","token":"cbd_t","device_id":"d"})",
      R"({"status":"pending","status":"failed"})",
      R"({"status":null})",
  };
  for (const char* b : bad) {
    auto r = read_agent_pairing_status(b);
    EXPECT_FALSE(r) << b;
    // EXPECT_FALSE lets the test go on after a failure, and error() may only be read when there is
    // no value, hence this guard.
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << b;
    }
  }
  // The message names the field and quotes the value, so an answer of a new kind can be recognised
  // from the error alone.
  EXPECT_EQ(read_agent_pairing_status(R"({"status":"expired"})").error(),
            "field \"status\": unknown value \"expired\"");
}

// The byte 0x1f is the last control character before the space, and 0x7f is the one control
// character above the printable range. Bytes from 0x80 up are allowed, as in the é, so the check
// has to treat bytes as unsigned: a signed char would make them negative and thus smaller than a
// space.
TEST(HeaderValues, ControlCharactersOtherThanTabAreInvalid) {
  EXPECT_TRUE(is_valid_header_value("Bearer cbd_abc"));
  EXPECT_TRUE(is_valid_header_value("a\tb"));
  EXPECT_TRUE(is_valid_header_value("caf\xc3\xa9"));
  // The length 3 is given because a view made from the bare literal would stop at the zero byte
  // and test only the letter a.
  for (std::string_view v : {std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("a\0b", 3),
                             std::string_view("\x1f"), std::string_view("a\x7f")}) {
    // Prints the control bytes as escapes, so a failure message stays readable.
    EXPECT_FALSE(is_valid_header_value(v)) << testing::PrintToString(std::string(v));
  }
}

// The input is raw text and not yet part of a URL, so a percent sign is always encoded: "c%d"
// gives "c%25d". Dots are unreserved and pass the rule for single characters, which is why "." and
// ".." need a rule for the segment as a whole; "..." falls outside it.
TEST(EncodePathSegment, EncodesWhatASegmentCannotCarry) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  // The string with control bytes gets its length of 5 (a, CR, LF, NUL, DEL), since it would
  // otherwise end before the NUL.
  const Case cases[] = {
      {"job-17_a.b~c", "job-17_a.b~c", "unreserved characters stay"},
      {"A 17", "A%2017", "space"},
      {"a/b", "a%2Fb", "a slash would add a segment"},
      {"a?b#c%d", "a%3Fb%23c%25d", "query, fragment and escape characters"},
      {"\xC3\xBC-1", "%C3%BC-1", "non-ASCII bytes"},
      {std::string("a\r\n\0\x7f", 5), "a%0D%0A%00%7F", "control bytes"},
      {"id:1@x+y=z", "id:1@x+y=z", "':', '@' and sub-delimiters are allowed in a segment"},
      {"..", "%2E%2E", "a dot-dot segment would climb the path"},
      {".", "%2E", "a dot segment would vanish"},
      {"...", "...", "three dots are an ordinary name"},
      {"", "", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.why;
}

// The input is a finished URL, so a percent sign may already belong to an escape. It stays before
// two hex digits and becomes %25 otherwise: "100%" gives "100%25" and "a%20b" is left alone.
// Slashes, the question mark, & and # keep their role as separators, and in an absolute URL the
// encoding starts only after the host.
TEST(EncodeUrl, EncodesSpacesAndBytesAndKeepsStructureAndValidEscapes) {
  struct Case {
    std::string in;
    std::string out;
    const char* why;
  };
  // A hex escape in a C++ literal swallows all hex digits that follow, so the character after \xBC
  // must not be one. The space and the s used here are fine; a letter from a to f would change the
  // byte.
  const Case cases[] = {
      {"/docs/label 1.pdf", "/docs/label%201.pdf", "space in a path"},
      {"/docs/a%20b?x=1&y=%2F", "/docs/a%20b?x=1&y=%2F", "valid escapes and query structure stay"},
      {"/docs/100%", "/docs/100%25", "a lone percent sign"},
      {"/docs/50%zz", "/docs/50%25zz", "a percent sign without two hex digits"},
      {"https://cdn.example.com/l/\xC3\xBC 1.pdf?s=a b#p 2", "https://cdn.example.com/l/%C3%BC%201.pdf?s=a%20b#p%202",
       "path, query and fragment of an absolute URL"},
      {"https://user@h\xC3\xBCst.example/x", "https://user@h\xC3\xBCst.example/x", "the host is left as written"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "no path"},
      {"/d/a\tb\"<>\\^`{|}", "/d/a%09b%22%3C%3E%5C%5E%60%7B%7C%7D", "characters no URL may hold"},
      {"/docs/x?next=http://h/a b", "/docs/x?next=http://h/a%20b", "a URL inside a query is just query text"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_url(c.in), c.out) << c.why;
}

TEST(CheckApiBase, PlainHttpOnlyForThisComputer) {
  struct Case {
    std::string base;
    bool allowed;
    const char* why;
  };
  const Case cases[] = {
      {"https://api.crateblossom.com", true, "https anywhere"},
      {"HTTPS://api.example.com", true, "scheme in capitals"},
      {"http://127.0.0.1:8080", true, "IPv4 loopback"},
      {"http://127.45.3.2", true, "anywhere in 127.0.0.0/8"},
      {"http://localhost:3000/api", true, "localhost with port and path"},
      {"http://LocalHost", true, "localhost in capitals"},
      {"http://[::1]:9000", true, "IPv6 loopback"},
      {"http://api.example.com", false, "another host"},
      {"http://192.168.1.20:8080", false, "a LAN address"},
      {"http://128.0.0.1", false, "outside 127.0.0.0/8"},
      {"http://127.0.0.1.example.com", false, "a name that starts like loopback"},
      {"http://localhost.example.com", false, "a name that starts with localhost"},
      {"http://127.0.0.1@evil.example", false, "loopback as user information"},
      {"http://127.1", false, "a short form curl would read, refused to be safe"},
      {"http://[::ffff:10.0.0.1]", false, "another IPv6 address"},
      {"api.example.com", false, "no scheme (curl would guess one)"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) {
    auto r = check_api_base(c.base);
    EXPECT_EQ(r.has_value(), c.allowed) << c.why;
    if (!r) {
      EXPECT_NE(r.error().find("https://"), std::string::npos) << c.why;
    }
  }
}

}  // namespace
}  // namespace agent_core
