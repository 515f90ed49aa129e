#pragma once

// clang-format off
// The JSON core: generic values (value.hpp), declarations of wire types
// (describe.hpp) and the typed codec (codec.hpp).
//
// Declaring wire types:
//
//   namespace json = ambrix_core::json;
//
//   // A numeric enumeration: written as its number, debug text by name.
//   enum class DenyReason : std::uint8_t { NotPrivileged = 1, ProtocolMismatch = 2 };
//   constexpr auto json_type(json::of<DenyReason>) {
//       return json::numeric_enum<DenyReason>("DenyReason", {
//           {DenyReason::NotPrivileged, "NotPrivileged"},
//           {DenyReason::ProtocolMismatch, "ProtocolMismatch"}});
//   }
//
//   // A string enumeration: wire name, debug name, aliases accepted on reading.
//   enum class SnmpVersion : std::uint8_t { V2c, V3 };
//   constexpr auto json_type(json::of<SnmpVersion>) {
//       return json::string_enum<SnmpVersion>("SnmpVersion", {
//           {SnmpVersion::V2c, "2c", "V2c", {"2", "v2c"}},
//           {SnmpVersion::V3, "3", "V3", {"v3"}}});
//   }
//
//   // A record: fields in writing order. Non-optional fields are required
//   // unless or_default(); optionals read missing/null as none and are
//   // written as null (omit_if_none() or the record's omit_none_fields()
//   // leave them out).
//   struct Target {
//       std::string host;
//       std::uint16_t port = 161;
//       SnmpVersion version = SnmpVersion::V2c;
//       std::optional<std::string> community;
//       friend bool operator==(const Target&, const Target&) = default;
//       static constexpr auto json_type() {
//           return json::record<Target>("Target",
//               json::field("host", &Target::host),
//               json::field("port", &Target::port).or_default(),
//               json::field("version", &Target::version).or_default(),
//               json::field("community", &Target::community).redacted());
//       }
//   };
//
//   // A tagged union keyed by "t": a std::variant (here a class derived from
//   // one) with one alt per alternative, in the same order.
//   struct Keep { friend bool operator==(Keep, Keep) = default; };
//   struct Set {
//       std::string value;
//       friend bool operator==(const Set&, const Set&) = default;
//       static constexpr auto json_type() {
//           return json::record<Set>("Set", json::field("value", &Set::value).redacted());
//       }
//   };
//   struct Secret : std::variant<Keep, Set> {
//       using variant::variant;
//       static constexpr auto json_type() {
//           return json::tagged<Secret>("Secret",
//               json::unit<Keep>("keep", "Keep"),     // {"t":"keep"}        Keep
//               json::alt<Set>("set").tuple());       // {"t":"set","value":..}  Set(<redacted>)
//       }
//   };
//   // A variant carrying a whole record flattens the record's keys after "t":
//   //   json::alt<SnapshotPayload>("snapshot").wrap("Snapshot")
//   // debug: Snapshot(SnapshotPayload { devices: [] }). A variant with named
//   // members is a record named after the variant: json::alt<SendCommand>("send_command")
//   // debug: SendCommand { device_uid: "u1", kind: 2 }.
//
// Using them:
//
//   // std::expected<Target, json::Error>; the error's to_string() adds the
//   // position: "missing field `host` at line 1 column 2".
//   auto t = json::decode<Target>(R"({"host":"ups1"})");
//   if (!t) log(t.error().to_string());
//   std::expected<std::string, json::Error> text = json::encode(*t);
//   // Target { host: "ups1", port: 161, version: V2c, community: None }
//   std::string dbg = json::debug(*t);
//   json::Value v = *json::parse(R"({"b":1,"a":2})");
//   std::string sorted = json::write_compact(v);  // {"a":2,"b":1}

// clang-format on
#include "ambrix_core/json/codec.hpp"
#include "ambrix_core/json/describe.hpp"
#include "ambrix_core/json/error.hpp"
#include "ambrix_core/json/value.hpp"
