/*
 * Checks the JSON codec against the wire types declared below. Each type's json_type describes its
 * shape: records of fields, string and numeric enumerations, and tagged variants keyed by "t". The
 * tests pin exact encoded bytes, round trips, error messages with line and column, and Rust-style
 * debug text with secrets redacted. decode_error reduces a decode result to one string so the
 * error tables can compare messages directly. No test shares state with another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ambrix_core/json/json.hpp"

namespace json = ambrix_core::json;

// Small wire types in the shapes the agent declares: a message union with a
// nested request union, numeric and string enumerations, records with
// defaults, optionals written as null or left out, secrets and flattened
// records.
namespace wire {

// Written as its number, so NotPrivileged is 1 on the wire. Reading first checks that the value
// fits u8, then rejects numbers with no entry, such as 0 or 4, as unknown Reason. Debug text shows
// the name.
enum class Reason : std::uint8_t { NotPrivileged = 1, ProtocolMismatch = 2, Malformed = 3 };
constexpr auto json_type(json::of<Reason>) {
    return json::numeric_enum<Reason>("Reason", {{Reason::NotPrivileged, "NotPrivileged"},
                                                 {Reason::ProtocolMismatch, "ProtocolMismatch"},
                                                 {Reason::Malformed, "Malformed"}});
}

// Each entry gives a wire name and a debug name. Wire names are case-sensitive, so "USB" is
// refused.
enum class Source : std::uint8_t { Unset, Mock, Usb, Snmp };
constexpr auto json_type(json::of<Source>) {
    return json::string_enum<Source>("Source", {{Source::Unset, "unset", "Unset"},
                                                {Source::Mock, "mock", "Mock"},
                                                {Source::Usb, "usb", "Usb"},
                                                {Source::Snmp, "snmp", "Snmp"}});
}

// The braces list extra names accepted on read, so "2" and "v2c" read as V2c, but writing always
// uses "2c".
enum class Version : std::uint8_t { V2c, V3 };
constexpr auto json_type(json::of<Version>) {
    return json::string_enum<Version>(
        "Version", {{Version::V2c, "2c", "V2c", {"v2c", "2"}}, {Version::V3, "3", "V3", {"v3"}}});
}

// These entries have only a wire name. With two choices the error reads "expected `des` or `aes`"
// instead of "one of".
enum class Priv : std::uint8_t { Des, Aes };
constexpr auto json_type(json::of<Priv>) {
    return json::string_enum<Priv>("Priv", {{Priv::Des, "des"}, {Priv::Aes, "aes"}});
}

// With no omit rule, empty optionals are written as null, and null reads back as none.
struct Brand {
    std::optional<std::string> product_name;
    std::optional<std::string> accent_color;
    friend bool operator==(const Brand&, const Brand&) = default;
    static constexpr auto json_type() {
        return json::record<Brand>("Brand", json::field("product_name", &Brand::product_name),
                                   json::field("accent_color", &Brand::accent_color));
    }
};

// host also accepts the key "address". Absent port and version fall back to their member defaults,
// 161 and V2c. community is hidden only in debug text; JSON writes it in full.
struct Target {
    std::string host;
    std::uint16_t port = 161;
    Version version = Version::V2c;
    std::optional<std::string> community;
    std::optional<Priv> priv;
    friend bool operator==(const Target&, const Target&) = default;
    static constexpr auto json_type() {
        return json::record<Target>("Target", json::field("host", &Target::host).alias("address"),
                                    json::field("port", &Target::port).or_default(),
                                    json::field("version", &Target::version).or_default(),
                                    json::field("community", &Target::community).redacted(),
                                    json::field("priv", &Target::priv));
    }
};

// .defaults() lets each absent key keep the value of a default-constructed Config, so "{}" decodes
// equal to Config{}. A present key must still be well typed: "targets":null fails, while
// "branding":null reads as none because branding is optional.
struct Config {
    std::string cloud_url;
    Source source = Source::Unset;
    std::filesystem::path identity_path = "/etc/ambrix/identity.json";
    std::optional<std::filesystem::path> log_dir;
    std::uint64_t max_events = 10000;
    bool ipc_enabled = true;
    std::vector<Target> targets;
    std::optional<Brand> branding;
    friend bool operator==(const Config&, const Config&) = default;
    static constexpr auto json_type() {
        return json::record<Config>("Config", json::field("cloud_url", &Config::cloud_url),
                                    json::field("source", &Config::source),
                                    json::field("identity_path", &Config::identity_path),
                                    json::field("log_dir", &Config::log_dir),
                                    json::field("max_events", &Config::max_events),
                                    json::field("ipc_enabled", &Config::ipc_enabled),
                                    json::field("targets", &Config::targets),
                                    json::field("branding", &Config::branding))
            .defaults();
    }
};

// Cloud style: empty optionals left out, except one written as null.
struct Decl {
    std::string device_uid;
    std::optional<std::string> vendor;
    std::optional<std::vector<std::string>> capabilities;
    // Holds arbitrary JSON values. The std::map keeps keys sorted, and the test shows nested
    // object keys written sorted too.
    std::optional<std::map<std::string, json::Value>> metrics;
    std::optional<double> value;
    std::optional<std::string> last_error;
    friend bool operator==(const Decl&, const Decl&) = default;
    static constexpr auto json_type() {
        return json::record<Decl>("Decl", json::field("device_uid", &Decl::device_uid),
                                  json::field("vendor", &Decl::vendor),
                                  json::field("capabilities", &Decl::capabilities),
                                  json::field("metrics", &Decl::metrics),
                                  json::field("value", &Decl::value),
                                  json::field("last_error", &Decl::last_error).null_if_none())
            .omit_none_fields();
    }
};

// Each integer width gets one field under .defaults(), so each error case needs to name only one
// key.
struct Limits {
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    double f64 = 0;
    static constexpr auto json_type() {
        return json::record<Limits>(
                   "Limits", json::field("u8", &Limits::u8), json::field("u16", &Limits::u16),
                   json::field("u32", &Limits::u32), json::field("u64", &Limits::u64),
                   json::field("i64", &Limits::i64), json::field("f64", &Limits::f64))
            .defaults();
    }
};

// Empty alternatives have no json_type. json::unit gives them a tag, and its second argument is
// the name shown in debug text.
struct Subscribe {
    friend bool operator==(Subscribe, Subscribe) = default;
};
struct GetSnapshot {
    friend bool operator==(GetSnapshot, GetSnapshot) = default;
};
// There are no defaults, so both keys are required, and kind is range-checked as u8.
struct SendCommand {
    std::string device_uid;
    std::uint8_t kind = 0;
    friend bool operator==(const SendCommand&, const SendCommand&) = default;
    static constexpr auto json_type() {
        return json::record<SendCommand>("SendCommand",
                                         json::field("device_uid", &SendCommand::device_uid),
                                         json::field("kind", &SendCommand::kind));
    }
};
// blob round-trips unchanged; redaction shows only in debug text, as <redacted>.
struct Enroll {
    std::string blob;
    friend bool operator==(const Enroll&, const Enroll&) = default;
    static constexpr auto json_type() {
        return json::record<Enroll>("Enroll", json::field("blob", &Enroll::blob).redacted());
    }
};
struct ShutdownDefer {
    std::uint64_t episode = 0;
    friend bool operator==(const ShutdownDefer&, const ShutdownDefer&) = default;
    static constexpr auto json_type() {
        return json::record<ShutdownDefer>("ShutdownDefer",
                                           json::field("episode", &ShutdownDefer::episode));
    }
};

struct Keep {
    friend bool operator==(Keep, Keep) = default;
};
struct Clear {
    friend bool operator==(Clear, Clear) = default;
};
struct Set {
    std::string value;
    friend bool operator==(const Set&, const Set&) = default;
    static constexpr auto json_type() {
        return json::record<Set>("Set", json::field("value", &Set::value).redacted());
    }
};
// Keep and Clear carry only a tag. Set keeps its "value" field beside "t" on the wire, while
// .tuple() makes debug text print Set(<redacted>) instead of a record.
struct SecretPatch : std::variant<Keep, Clear, Set> {
    using variant::variant;
    static constexpr auto json_type() {
        return json::tagged<SecretPatch>("SecretPatch", json::unit<Keep>("keep", "Keep"),
                                         json::unit<Clear>("clear", "Clear"),
                                         json::alt<Set>("set").tuple());
    }
};

// When community is absent, or_default leaves a default-constructed SecretPatch, which is Keep,
// the variant's first alternative. An explicit null is still an error.
struct SetConfig {
    std::string based_on;
    SecretPatch community;
    friend bool operator==(const SetConfig&, const SetConfig&) = default;
    static constexpr auto json_type() {
        return json::record<SetConfig>(
            "SetConfig", json::field("based_on", &SetConfig::based_on),
            json::field("community", &SetConfig::community).or_default());
    }
};

// Tag names are snake case, and the unknown-variant error lists them in this declaration order.
struct Request
    : std::variant<Subscribe, GetSnapshot, SendCommand, Enroll, ShutdownDefer, SetConfig> {
    using variant::variant;
    static constexpr auto json_type() {
        return json::tagged<Request>(
            "Request", json::unit<Subscribe>("subscribe", "Subscribe"),
            json::unit<GetSnapshot>("get_snapshot", "GetSnapshot"),
            json::alt<SendCommand>("send_command"), json::alt<Enroll>("enroll"),
            json::alt<ShutdownDefer>("shutdown_defer"), json::alt<SetConfig>("set_config"));
    }
};

struct Hello {
    std::uint32_t protocol_version = 0;
    friend bool operator==(const Hello&, const Hello&) = default;
    static constexpr auto json_type() {
        return json::record<Hello>("Hello",
                                   json::field("protocol_version", &Hello::protocol_version));
    }
};
// Inside ClientMessage these fields sit beside "t" and are written after it:
// {"t":"request","id":3,"req":{...}}.
struct RequestMsg {
    std::uint64_t id = 0;
    Request req;
    friend bool operator==(const RequestMsg&, const RequestMsg&) = default;
    static constexpr auto json_type() {
        return json::record<RequestMsg>("Request", json::field("id", &RequestMsg::id),
                                        json::field("req", &RequestMsg::req));
    }
};
struct ClientMessage : std::variant<Hello, RequestMsg> {
    using variant::variant;
    static constexpr auto json_type() {
        return json::tagged<ClientMessage>("ClientMessage", json::alt<Hello>("hello"),
                                           json::alt<RequestMsg>("request"));
    }
};

// Answers: a variant carrying a whole record, flattened after "t".
struct Payload {
    std::vector<std::string> devices;
    friend bool operator==(const Payload&, const Payload&) = default;
    static constexpr auto json_type() {
        return json::record<Payload>("Payload", json::field("devices", &Payload::devices));
    }
};
struct Ok {
    friend bool operator==(Ok, Ok) = default;
};
struct Denied {
    Reason reason = Reason::NotPrivileged;
    friend bool operator==(const Denied&, const Denied&) = default;
    static constexpr auto json_type() {
        return json::record<Denied>("Denied", json::field("reason", &Denied::reason));
    }
};
struct ConfigRaw {
    std::string json;
    friend bool operator==(const ConfigRaw&, const ConfigRaw&) = default;
    static constexpr auto json_type() {
        return json::record<ConfigRaw>("ConfigRaw",
                                       json::field("json", &ConfigRaw::json).redacted());
    }
};
struct Notice {
    std::optional<Brand> notice;
    friend bool operator==(const Notice&, const Notice&) = default;
    static constexpr auto json_type() {
        return json::record<Notice>("ShutdownNotice", json::field("notice", &Notice::notice));
    }
};
// .wrap("Snapshot") keeps the wire tag "snapshot" with Payload's fields flattened, but debug text
// prints Snapshot(Payload { ... }). Notice writes its empty optional as null because no omit rule
// is set.
struct Response : std::variant<Ok, Payload, Denied, ConfigRaw, Notice> {
    using variant::variant;
    static constexpr auto json_type() {
        return json::tagged<Response>(
            "Response", json::unit<Ok>("ok", "Ok"), json::alt<Payload>("snapshot").wrap("Snapshot"),
            json::alt<Denied>("denied"), json::alt<ConfigRaw>("config_raw"),
            json::alt<Notice>("shutdown_notice"));
    }
};

// A custom field codec: whole seconds carried as text.
struct SecondsText {
    // Writes the number followed by s, so 5 becomes "5s".
    static std::expected<json::Value, json::Error> to_json(const std::int64_t& s) {
        return json::Value(std::to_string(s) + "s");
    }
    // Non-strings, empty strings and strings not ending in s give the error, and the decoder
    // reports it at the value's position. "12s" drops the s and parses 12.
    static std::expected<std::int64_t, json::Error> from_json(const json::Value& v) {
        const std::string* s = v.as_string();
        if (s == nullptr || s->empty() || s->back() != 's')
            return std::unexpected(json::Error{"expected seconds like \"5s\""});
        return std::stoll(s->substr(0, s->size() - 1));
    }
};
struct Timer {
    std::int64_t after = 0;
    // .codec<SecondsText>() replaces the plain integer form both in JSON and in debug text, which
    // prints after: "5s".
    static constexpr auto json_type() {
        return json::record<Timer>("Timer",
                                   json::field("after", &Timer::after).codec<SecondsText>());
    }
};

// A type that writes its own debug text.
struct Token {
    std::string access_token;
    static void debug_text(std::string& out, const Token& t) {
        out += "Token(" + std::to_string(t.access_token.size()) + " bytes)";
    }
    // .debug() replaces the generated debug text, so only the length shows: "abcd" prints Token(4
    // bytes).
    static constexpr auto json_type() {
        return json::record<Token>("Token", json::field("access_token", &Token::access_token))
            .debug(&Token::debug_text);
    }
};

}  // namespace wire

namespace {

// Returns "<decoded>" on success and otherwise the bare message without its position, so the
// tables compare plain text.
template <class T>
std::string decode_error(std::string_view text) {
    auto r = json::decode<T>(text);
    if (r) return "<decoded>";
    return r.error().message;
}

// Compact output has no spaces and writes "t" first, then fields in declaration order; the Hello
// line is 34 bytes. An empty vector becomes [], an empty optional becomes null, and a nested
// tagged value gets its own object with its own "t".
TEST(JsonCodec, MessagesWriteExactBytes) {
    EXPECT_EQ(*json::encode(wire::ClientMessage{wire::Hello{1}}),
              R"({"t":"hello","protocol_version":1})");
    EXPECT_EQ(json::encode(wire::ClientMessage{wire::Hello{1}})->size(), 34u);
    EXPECT_EQ(*json::encode(wire::ClientMessage{wire::RequestMsg{3, wire::ShutdownDefer{7}}}),
              R"({"t":"request","id":3,"req":{"t":"shutdown_defer","episode":7}})");
    EXPECT_EQ(*json::encode(wire::Request{wire::GetSnapshot{}}), R"({"t":"get_snapshot"})");
    EXPECT_EQ(*json::encode(wire::Response{wire::Payload{}}), R"({"t":"snapshot","devices":[]})");
    EXPECT_EQ(*json::encode(wire::Response{wire::Denied{wire::Reason::NotPrivileged}}),
              R"({"t":"denied","reason":1})");
    EXPECT_EQ(*json::encode(wire::Response{wire::Notice{}}),
              R"({"t":"shutdown_notice","notice":null})");
    EXPECT_EQ(*json::encode(wire::Request{wire::SetConfig{"ab", wire::Set{"p\"w"}}}),
              R"({"t":"set_config","based_on":"ab","community":{"t":"set","value":"p\"w"}})");
}

// Every Request alternative is covered with edge values: non-ASCII text and a newline in strings,
// u8 255, u64 max and empty strings. Each is wrapped in a RequestMsg and compared after decoding.
TEST(JsonCodec, EveryVariantRoundTrips) {
    const wire::Request requests[] = {
        wire::Subscribe{},
        wire::GetSnapshot{},
        wire::SendCommand{"usb:serial:é\n1", 255},
        wire::Enroll{"UPS1ABC"},
        wire::ShutdownDefer{std::numeric_limits<std::uint64_t>::max()},
        wire::SetConfig{"0123456789abcdef", wire::Keep{}},
        wire::SetConfig{"", wire::Clear{}},
        wire::SetConfig{"x", wire::Set{""}},
    };
    for (const auto& req : requests) {
        wire::ClientMessage msg{wire::RequestMsg{42, req}};
        auto text = json::encode(msg);
        ASSERT_TRUE(text);
        auto back = json::decode<wire::ClientMessage>(*text);
        ASSERT_TRUE(back) << *text << ": " << back.error().message;
        EXPECT_EQ(*back, msg) << *text;
    }
}

// The tag may follow the fields at any depth. Unknown keys are skipped whatever their nesting, and
// a trailing CRLF counts as white space.
TEST(JsonCodec, TaggedReaderAcceptsTagAnywhereAndSkipsUnknownKeys) {
    auto m = json::decode<wire::ClientMessage>(
        R"({"id":5,"req":{"kind":2,"device_uid":"u1","t":"send_command"},"t":"request"})");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(*m, (wire::ClientMessage{wire::RequestMsg{5, wire::SendCommand{"u1", 2}}}));

    auto unit = json::decode<wire::Request>(R"({"t":"get_snapshot","x":[1,{"y":null}]})");
    ASSERT_TRUE(unit);
    EXPECT_EQ(*unit, wire::Request{wire::GetSnapshot{}});

    // "keep" ignores even a "value"; "value" before "t":"set" still reads as Set.
    EXPECT_EQ(*json::decode<wire::SecretPatch>(R"({"t":"keep","value":"x"})"),
              wire::SecretPatch{wire::Keep{}});
    EXPECT_EQ(*json::decode<wire::SecretPatch>(R"({"value":"x","t":"set"})"),
              wire::SecretPatch{wire::Set{"x"}});

    auto crlf = json::decode<wire::ClientMessage>("{\"t\":\"hello\",\"protocol_version\":1}\r\n");
    ASSERT_TRUE(crlf);
    EXPECT_EQ(*crlf, wire::ClientMessage{wire::Hello{1}});
}

// Tags are case-sensitive, so "Hello" is unknown; two choices read "or" and more read "one of". A
// second "t" is a duplicate, and missing keys are named per nested record. A string where an
// object belongs names the tagged enum, and trailing text or empty input fail for the whole
// document.
TEST(JsonCodec, TaggedReaderErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"t":"Hello","protocol_version":1})",
         "unknown variant `Hello`, expected `hello` or `request`"},
        {R"({"t":1})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"t":null})", "invalid type: null, expected variant identifier"},
        {R"({"protocol_version":1})", "missing field `t`"},
        {R"({"t":"hello","t":"hello","protocol_version":1})", "duplicate field `t`"},
        {R"({"t":"hello"})", "missing field `protocol_version`"},
        {R"({"t":"request"})", "missing field `id`"},
        {R"({"t":"request","id":5})", "missing field `req`"},
        {R"({"t":"request","id":null,"req":{"t":"subscribe"}})",
         "invalid type: null, expected u64"},
        {R"({"t":"request","id":1,"req":{"t":"nope"}})",
         "unknown variant `nope`, expected one of `subscribe`, `get_snapshot`, `send_command`, "
         "`enroll`, `shutdown_defer`, `set_config`"},
        {R"({"t":"request","id":1,"req":{"t":"shutdown_defer","episode":1,"episode":1}})",
         "duplicate field `episode`"},
        {R"({"t":"request","id":1,"req":"subscribe"})",
         "invalid type: string \"subscribe\", expected internally tagged enum Request"},
        {R"({"t":"request","id":1,"req":{"t":"set_config","based_on":"x","community":null}})",
         "invalid type: null, expected internally tagged enum SecretPatch"},
        {R"({"t":"request","id":1,"req":{"t":"set_config","based_on":"x","community":{"t":"set"}}})",
         "missing field `value`"},
        {R"({"t":"request","id":1,"req":{"t":"set_config","based_on":"x","community":{"t":"Set"}}})",
         "unknown variant `Set`, expected one of `keep`, `clear`, `set`"},
        {R"([])", "invalid type: sequence, expected internally tagged enum ClientMessage"},
        {R"({"t":"hello","protocol_version":1}{"t":"hello","protocol_version":1})",
         "trailing characters"},
        {"", "EOF while parsing a value"},
        {"  \n", "EOF while parsing a value"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(decode_error<wire::ClientMessage>(text), message) << text;
}

// A fraction or exponent makes a number floating point, so 2.0 and 1e3 (shown as 1000.0) are type
// errors for integers, while in-range-type integers that are too large are value errors. An
// integer above u64 max is read as a float, hence a type error. 9223372036854775808 is still read
// as an integer, so i64 reports an out-of-range value.
TEST(JsonCodec, IntegerRanges) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,)"
         R"("i64":-9223372036854775808})",
         "<decoded>"},
        {R"({"i64":9223372036854775807,"u16":0})", "<decoded>"},
        {R"({"u8":256})", "invalid value: integer `256`, expected u8"},
        {R"({"u8":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"u8":2.0})", "invalid type: floating point `2.0`, expected u8"},
        {R"({"u8":"2"})", "invalid type: string \"2\", expected u8"},
        {R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"u32":30.5})", "invalid type: floating point `30.5`, expected u32"},
        {R"({"u64":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"i64":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"i64":1e3})", "invalid type: floating point `1000.0`, expected i64"},
        {R"({"f64":true})", "invalid type: boolean `true`, expected f64"},
        {R"({"u8":null})", "invalid type: null, expected u8"},
        {R"({"u8":{}})", "invalid type: map, expected u8"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(decode_error<wire::Limits>(text), message) << text;

    auto l = json::decode<wire::Limits>(
        R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f64":5})");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->u64, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(l->i64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(l->f64, 5.0);  // integers are numbers too
    // f64 is written with a decimal point, so 5 becomes 5.0.
    EXPECT_EQ(*json::encode(*l), R"({"u8":0,"u16":0,"u32":0,"u64":18446744073709551615,)"
                                 R"("i64":-9223372036854775808,"f64":5.0})");
}

// The u8 check comes first, so 256 and "x" fail as u8 before any lookup. Only in-range numbers
// with no entry give unknown Reason.
TEST(JsonCodec, NumericEnumerations) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"t":"denied","reason":4})", "unknown Reason: 4"},
        {R"({"t":"denied","reason":0})", "unknown Reason: 0"},
        {R"({"t":"denied","reason":256})", "invalid value: integer `256`, expected u8"},
        {R"({"t":"denied","reason":"x"})", "invalid type: string \"x\", expected u8"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(decode_error<wire::Response>(text), message) << text;
    EXPECT_EQ(*json::decode<wire::Response>(R"({"t":"denied","reason":2})"),
              wire::Response{wire::Denied{wire::Reason::ProtocolMismatch}});

    // enum_from_number does the same lookup without JSON: 3 maps to Malformed and 9 fails.
    EXPECT_EQ(json::enum_from_number<wire::Reason>(3), wire::Reason::Malformed);
    EXPECT_EQ(json::enum_from_number<wire::Reason>(9).error().message, "unknown Reason: 9");
}

TEST(JsonCodec, StringEnumerationsWithAliases) {
    // All three names read as V2c and write back as "2c". The absent port and version take their
    // defaults, and the empty optionals are written as null.
    for (const char* name : {"2", "v2c", "2c"}) {
        auto t =
            json::decode<wire::Target>(std::string(R"({"host":"h","version":")") + name + "\"}");
        ASSERT_TRUE(t) << name;
        EXPECT_EQ(t->version, wire::Version::V2c);
        EXPECT_EQ(*json::encode(*t),
                  R"({"host":"h","port":161,"version":"2c","community":null,"priv":null})");
    }
    EXPECT_EQ(json::decode<wire::Target>(R"({"host":"h","version":"v3"})")->version,
              wire::Version::V3);
    EXPECT_EQ(json::enum_wire_name(wire::Source::Usb), "usb");

    // A number or null for the non-optional enumeration fails with the bare "expected value"
    // message, not a type error.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"host":"h","version":"V3"})",
         "unknown variant `V3`, expected one of `2`, `2c`, `v2c`, `3`, `v3`"},
        {R"({"host":"h","priv":"AES"})", "unknown variant `AES`, expected `des` or `aes`"},
        {R"({"host":"h","version":3})", "expected value"},
        {R"({"host":"h","version":null})", "expected value"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(decode_error<wire::Target>(text), message) << text;
    EXPECT_EQ(decode_error<wire::Config>(R"({"source":"USB"})"),
              "unknown variant `USB`, expected one of `unset`, `mock`, `usb`, `snmp`");
    // An optional enumeration reads null as none.
    EXPECT_EQ(json::decode<wire::Target>(R"({"host":"h","priv":null})")->priv, std::nullopt);
}

// An empty object and one with only unknown keys both decode to Config{}. Given keys override
// defaults, and an absent port inside a target still takes 161.
TEST(JsonCodec, RecordDefaultsOptionalsAndNulls) {
    auto empty = json::decode<wire::Config>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, wire::Config{});
    EXPECT_EQ(*json::decode<wire::Config>(R"({"other":{"deep":[1,2]},"x":null})"), wire::Config{});

    auto c = json::decode<wire::Config>(
        R"({"source":"usb","targets":[{"host":"a"}],"branding":null,"log_dir":"/l"})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->source, wire::Source::Usb);
    ASSERT_EQ(c->targets.size(), 1u);
    EXPECT_EQ(c->targets[0],
              (wire::Target{"a", 161, wire::Version::V2c, std::nullopt, std::nullopt}));
    EXPECT_EQ(c->branding, std::nullopt);
    EXPECT_EQ(c->log_dir, std::filesystem::path("/l"));
    EXPECT_EQ(c->max_events, 10000u);

    EXPECT_EQ(*json::decode<wire::Brand>(R"({"product_name":null,"accent_color":""})"),
              (wire::Brand{std::nullopt, ""}));

    // Type errors name what each field kind expects: a sequence, struct Brand, a string, path
    // string, a boolean. A scalar or null at the top level names struct Config.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"targets":null})", "invalid type: null, expected a sequence"},
        {R"({"targets":[{}]})", "missing field `host`"},
        {R"({"targets":[{"port":1}]})", "missing field `host`"},
        {R"({"targets":[{"host":"a","port":65536}]})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"branding":5})", "invalid type: integer `5`, expected struct Brand"},
        {R"({"branding":{"accent_color":5}})", "invalid type: integer `5`, expected a string"},
        {R"({"branding":{"product_name":"a","product_name":"a"}})",
         "duplicate field `product_name`"},
        {R"({"source":"usb","source":"usb"})", "duplicate field `source`"},
        {R"({"identity_path":7})", "invalid type: integer `7`, expected path string"},
        {R"({"ipc_enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"("x")", "invalid type: string \"x\", expected struct Config"},
        {"null", "invalid type: null, expected struct Config"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(decode_error<wire::Config>(text), message) << text;

    // An alias reads the field; given beside the key it is a duplicate of it.
    EXPECT_EQ(json::decode<wire::Target>(R"({"address":"a"})")->host, "a");
    EXPECT_EQ(decode_error<wire::Target>(R"({"host":"a","address":"b"})"),
              "duplicate field `host`");

    // Of several missing required keys, the first in field order is named.
    EXPECT_EQ(decode_error<wire::SendCommand>("{}"), "missing field `device_uid`");
    EXPECT_EQ(decode_error<wire::SendCommand>(R"({"kind":1})"), "missing field `device_uid`");
    // The first bad value met decides, before any missing key.
    EXPECT_EQ(decode_error<wire::SendCommand>(R"({"kind":-1})"),
              "invalid value: integer `-1`, expected u8");
}

TEST(JsonCodec, ErrorsCarryPositions) {
    auto e = json::decode<wire::Config>(
        "{\n  \"targets\": [\n    {\"host\": \"a\", \"port\": -1}\n  ]\n}");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(),
              "invalid value: integer `-1`, expected u16 at line 3 column 28");

    // A missing key is reported at the closing brace of its object; in {"targets":[{"port":1} ]}
    // that brace is column 22.
    auto missing = json::decode<wire::Config>("{\"targets\":[{\"port\":1} ]}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `host` at line 1 column 22");

    // The duplicate points at the end of the second "source" key, column 25. The next two errors
    // point at the 3 (column 12) and at the brace after the trailing comma (column 8).
    auto dup = json::decode<wire::Config>(R"({"source":"usb", "source":"usb"})");
    EXPECT_EQ(dup.error().to_string(), "duplicate field `source` at line 1 column 25");

    auto ev = json::decode<wire::Config>(R"({"source": 3})");
    EXPECT_EQ(ev.error().to_string(), "expected value at line 1 column 12");

    auto syntax = json::decode<wire::Config>("{\"a\":1,}");
    EXPECT_EQ(syntax.error().to_string(), "trailing comma at line 1 column 8");

    // Values built in code have no position to report.
    json::Value v = json::Value::object();
    v.set("source", 3);
    EXPECT_EQ(json::from_value<wire::Config>(v).error().to_string(), "expected value");
}

// Brand writes every empty optional as null, while Decl's omit rule drops them except last_error.
// Present but empty containers are still written, and map keys come out sorted at every level.
TEST(JsonCodec, OptionalsWrittenAsNullOrLeftOut) {
    EXPECT_EQ(*json::encode(wire::Brand{}), R"({"product_name":null,"accent_color":null})");
    wire::Decl bare;
    bare.device_uid = "d1";
    EXPECT_EQ(*json::encode(bare), R"({"device_uid":"d1","last_error":null})");

    wire::Decl full{"d1", "APC", std::vector<std::string>{}, std::map<std::string, json::Value>{},
                    1.5,  "boom"};
    full.metrics->emplace("z", json::Value(1));
    full.metrics->emplace("a", *json::parse(R"({"y":1,"x":[true,null]})"));
    EXPECT_EQ(*json::encode(full),
              R"({"device_uid":"d1","vendor":"APC","capabilities":[],)"
              R"("metrics":{"a":{"x":[true,null],"y":1},"z":1},"value":1.5,"last_error":"boom"})");
    auto back = json::decode<wire::Decl>(*json::encode(full));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);

    // A non-finite float is written as null and reads back as absent.
    wire::Decl nan = bare;
    nan.value = std::nan("");
    // The omit rule does not apply because value is present though non-finite, so it is written as
    // null.
    EXPECT_EQ(*json::encode(nan), R"({"device_uid":"d1","value":null,"last_error":null})");
    EXPECT_EQ(json::decode<wire::Decl>(*json::encode(nan))->value, std::nullopt);
}

TEST(JsonCodec, ConfigWritesEveryKeyInDeclarationOrder) {
    EXPECT_EQ(*json::encode(wire::Config{}),
              R"({"cloud_url":"","source":"unset","identity_path":"/etc/ambrix/identity.json",)"
              R"("log_dir":null,"max_events":10000,"ipc_enabled":true,"targets":[],)"
              R"("branding":null})");
    wire::Config c;
    c.targets.push_back({"ups", 1161, wire::Version::V3, "pub\x01lic", wire::Priv::Aes});
    c.branding = wire::Brand{"X", std::nullopt};
    c.cloud_url = "https://é.example/\"q\"";
    auto text = json::encode(c);
    ASSERT_TRUE(text);
    EXPECT_EQ(*json::decode<wire::Config>(*text), c);
    EXPECT_NE(text->find(R"("cloud_url":"https://é.example/\"q\"")"), std::string::npos);
    EXPECT_NE(text->find(R"("community":"pub\u0001lic")"), std::string::npos);
}

// A path holding a byte that is not UTF-8 makes both encode and to_value fail.
TEST(JsonCodec, PathsMustBeUtf8) {
    wire::Config c;
    c.identity_path = std::filesystem::path("/etc/\xff.json");
    auto text = json::encode(c);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
    EXPECT_FALSE(json::to_value(c));
}

// The Value form writes object keys sorted, so accent_color precedes product_name and "t" comes
// last, unlike encode's declaration order. from_value reads it back to the same value.
TEST(JsonCodec, GenericValueForm) {
    auto v = json::to_value(wire::Brand{});
    ASSERT_TRUE(v);
    EXPECT_EQ(json::write_compact(*v), R"({"accent_color":null,"product_name":null})");
    EXPECT_EQ(*json::from_value<wire::Brand>(*v), wire::Brand{});

    auto tagged = json::to_value(wire::Request{wire::SendCommand{"u", 1}});
    ASSERT_TRUE(tagged);
    EXPECT_EQ(json::write_compact(*tagged), R"({"device_uid":"u","kind":1,"t":"send_command"})");
    EXPECT_EQ(*json::from_value<wire::Request>(*tagged),
              (wire::Request{wire::SendCommand{"u", 1}}));

    // Decoding into a generic value keeps any JSON, null included.
    EXPECT_TRUE(json::decode<json::Value>("null")->is_null());
}

// Pretty output indents by two spaces, puts a space after each colon and keeps declaration order.
TEST(JsonCodec, PrettyTypedTextKeepsDeclarationOrder) {
    EXPECT_EQ(*json::encode_pretty(wire::Brand{"a", "b"}),
              "{\n  \"product_name\": \"a\",\n  \"accent_color\": \"b\"\n}");
}

// Errors from the custom codec carry the value's position; the last digit of 12 is column 12.
TEST(JsonCodec, CustomFieldCodec) {
    wire::Timer t{5};
    EXPECT_EQ(*json::encode(t), R"({"after":"5s"})");
    EXPECT_EQ(json::decode<wire::Timer>(R"({"after":"12s"})")->after, 12);
    auto bad = json::decode<wire::Timer>("{\"after\": 12}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "expected seconds like \"5s\" at line 1 column 12");
    EXPECT_EQ(json::debug(t), R"(Timer { after: "5s" })");
}

TEST(JsonDebug, RustLikeTextsWithSecretsRedacted) {
    const std::pair<std::string, std::string> cases[] = {
        {json::debug(wire::Request{wire::Subscribe{}}), "Subscribe"},
        {json::debug(wire::Request{wire::ShutdownDefer{7}}), "ShutdownDefer { episode: 7 }"},
        {json::debug(wire::Request{wire::SendCommand{"u\"1", 2}}),
         R"(SendCommand { device_uid: "u\"1", kind: 2 })"},
        {json::debug(wire::Request{wire::Enroll{"UPS1SECRET"}}), "Enroll { blob: <redacted> }"},
        {json::debug(wire::Request{wire::SetConfig{"ab", wire::Set{""}}}),
         R"(SetConfig { based_on: "ab", community: Set(<redacted>) })"},
        {json::debug(wire::SecretPatch{wire::Clear{}}), "Clear"},
        {json::debug(wire::Response{wire::Payload{{"a"}}}),
         R"(Snapshot(Payload { devices: ["a"] }))"},
        {json::debug(wire::Response{wire::Denied{wire::Reason::Malformed}}),
         "Denied { reason: Malformed }"},
        {json::debug(wire::Response{wire::ConfigRaw{"{\"community\":\"x\"}"}}),
         "ConfigRaw { json: <redacted> }"},
        {json::debug(wire::Response{wire::Notice{}}), "ShutdownNotice { notice: None }"},
        {json::debug(wire::Brand{"X", std::nullopt}),
         R"(Brand { product_name: Some("X"), accent_color: None })"},
        {json::debug(wire::Target{"h", 161, wire::Version::V3, "public", std::nullopt}),
         R"(Target { host: "h", port: 161, version: V3, community: Some(<redacted>), priv: None })"},
        {json::debug(wire::Token{"abcd"}), "Token(4 bytes)"},
        {json::debug(std::optional<double>(85.0)), "Some(85.0)"},
        {json::debug(std::vector<double>{1e16, 1.5e-7, 0.0001, -0.0, 123.25}),
         "[1e16, 1.5e-7, 0.0001, -0.0, 123.25]"},
        {json::debug(std::string("tab\there\n\x01\x7f\0", 12)), R"("tab\there\n\u{1}\u{7f}\0")"},
        {json::debug(std::map<std::string, int>{{"b", 2}, {"a", 1}}), R"({"a": 1, "b": 2})"},
        {json::debug(*json::parse(R"({"b":1,"a":[null]})")), R"({"a":[null],"b":1})"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
