/*
 * Checks the exact JSON bodies the agent encodes for its requests (enrollment, device sync,
 * heartbeat, ingest batch and ack), and the stored form of ingest items that to_stored writes and
 * from_stored reads back. The expected texts pin down the output: request fields follow a fixed
 * order, while map and object keys come out sorted by bytes. Absent optional fields are left out,
 * except the heartbeat's last_error, which is written as null. Non-finite numbers become null.
 * Reading a stored item applies the item's rules and reports each failure as text that names the
 * field and its position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/model.hpp"

namespace ambrix_agent::model {
namespace {

TEST(RequestBodies, EnrollRequestCarriesTheAgentDescription) {
    EnrollRequest r{"ABC123", AgentInfo{"host-1", kPlatformLinux, kArchX86_64, "0.4.3"}};
    EXPECT_EQ(encode_body(r),
              R"({"enrollment_code":"ABC123","agent":{"hostname":"host-1","platform":2,)"
              R"("arch":1,"version":"0.4.3"}})");
    // The debug text of an enrollment request must not contain the enrollment code, although the
    // encoded body carries it.
    EXPECT_EQ(json::debug(r).find("ABC123"), std::string::npos) << json::debug(r);
}

// metric_caps come out in byte order: "ups.Z" sorts before "ups.delay.shutdown" because 'Z' (0x5A)
// is below 'd' (0x64), and both sort after "battery.charge".
TEST(RequestBodies, DeviceDeclLeavesOutAbsentFieldsAndSortsMetricCaps) {
    DeviceDecl snmp;
    snmp.device_uid = "snmp:host:10.0.0.5:161";
    snmp.source = device_source::snmp;
    snmp.identity_method = 6;
    DevicesSyncRequest bare{{snmp}};
    EXPECT_EQ(encode_body(bare), R"({"devices":[{"device_uid":"snmp:host:10.0.0.5:161","source":2,)"
                                 R"("identity_method":6}]})");

    DeviceDecl full;
    full.device_uid = "usb:serial:AS1234";
    full.source = device_source::usb;
    full.identity_method = 1;
    full.vendor = "APC";
    full.model = "Back-UPS ES 700";
    full.serial_raw = " AS1234 ";
    full.vid_pid = "051d:0002";
    full.port_path = "1-2";
    full.ip = "10.0.0.5";
    full.sysname = "ups-rack";
    // An empty but present list is written as [] rather than dropped, unlike the unset optional
    // fields of the bare declaration.
    full.capabilities = std::vector<std::string>{};
    full.metric_caps = std::map<std::string, MetricCap>{
        {"ups.delay.shutdown", {true, "number"}},
        {"battery.charge", {false, "number"}},
        {"ups.Z", {false, "string"}},
    };
    EXPECT_EQ(encode_body(DevicesSyncRequest{{full}}),
              R"({"devices":[{"device_uid":"usb:serial:AS1234","source":1,"identity_method":1,)"
              R"("vendor":"APC","model":"Back-UPS ES 700","serial_raw":" AS1234 ",)"
              R"("vid_pid":"051d:0002","port_path":"1-2","ip":"10.0.0.5","sysname":"ups-rack",)"
              R"("capabilities":[],"metric_caps":{"battery.charge":{"rw":false,"type":"number"},)"
              R"("ups.Z":{"rw":false,"type":"string"},)"
              R"("ups.delay.shutdown":{"rw":true,"type":"number"}}}]})");

    // With no devices, the key is still written, as an empty array.
    EXPECT_EQ(encode_body(DevicesSyncRequest{}), R"({"devices":[]})");
}

// The {} leaves last_error unset, and unlike DeviceDecl's unset fields it is written as an
// explicit null.
TEST(RequestBodies, HeartbeatWritesLastErrorAsNull) {
    HeartbeatRequest hb{7, "2025-03-01T12:00:05Z", HeartbeatAgent{"host-1", "0.4.3", 12, {}}};
    EXPECT_EQ(encode_body(hb),
              R"({"seq":7,"ts_device":"2025-03-01T12:00:05Z","agent":{"hostname":"host-1",)"
              R"("version":"0.4.3","buffer_depth":12,"last_error":null}})");
    hb.agent.last_error = "boom";
    EXPECT_NE(encode_body(hb).find(R"("last_error":"boom")"), std::string::npos);
}

// The metrics are inserted out of key order and mix an unsigned integer with doubles; the batch
// test expects them sorted, with 17 written as an integer and 100.0 keeping its decimal point.
IngestItem snapshot_item() {
    IngestItem s;
    s.kind = item_kind::snapshot;
    s.idempotency_key = "01JNJ5Q3W6T3Z2M9X6E7B8C9D0";
    s.device_uid = "mock-online";
    s.ts_device = "2025-03-01T12:00:05Z";
    Metrics m;
    m.emplace("status_flags", json::Value(17u));
    m.emplace("battery.charge", json::Value(100.0));
    m.emplace("input.voltage", json::Value(230.5));
    s.metrics = std::move(m);
    return s;
}

// "to" is set before "from", yet the encoded payload lists "from" first, so object keys are
// written sorted.
IngestItem event_item() {
    IngestItem e;
    e.kind = item_kind::event;
    e.idempotency_key = "01JNJ5Q3W6T3Z2M9X6E7B8C9D1";
    e.device_uid = "mock-online";
    e.ts_device = "2025-03-01T12:00:05Z";
    e.type = 1;
    e.severity = 2;
    json::Value payload = json::Value::object();
    payload.set("to", 2u);
    payload.set("from", 1u);
    e.payload = std::move(payload);
    return e;
}

// The expected text writes snapshot, event and sample as kinds 1, 2 and 3. Each kind writes only
// its own fields: metrics for a snapshot, type/severity/payload for an event, and metric/value for
// a sample.
TEST(RequestBodies, IngestBatchWritesEachKindWithItsOwnFields) {
    IngestItem sample;
    sample.kind = item_kind::sample;
    sample.idempotency_key = "k3";
    // The expected text escapes the newline and the quotes but leaves the accented letter as raw
    // UTF-8.
    sample.device_uid = "d\u00e9v\n\"x\"";
    sample.ts_device = "2025-03-01T12:00:06Z";
    sample.metric = "input.voltage";
    // A NaN value is written as null rather than as a number.
    sample.value = std::numeric_limits<double>::quiet_NaN();

    IngestBatch batch{"01JNJ5Q3W6T3Z2M9X6E7B8C9DZ",
                      "2025-03-01T12:00:07Z",
                      8,
                      {snapshot_item(), event_item(), sample}};
    EXPECT_EQ(encode_body(batch),
              R"({"batch_id":"01JNJ5Q3W6T3Z2M9X6E7B8C9DZ","ts_device":"2025-03-01T12:00:07Z",)"
              R"("seq":8,"items":[)"
              R"({"kind":1,"idempotency_key":"01JNJ5Q3W6T3Z2M9X6E7B8C9D0",)"
              R"("device_uid":"mock-online","ts_device":"2025-03-01T12:00:05Z",)"
              R"("metrics":{"battery.charge":100.0,"input.voltage":230.5,"status_flags":17}},)"
              R"({"kind":2,"idempotency_key":"01JNJ5Q3W6T3Z2M9X6E7B8C9D1",)"
              R"("device_uid":"mock-online","ts_device":"2025-03-01T12:00:05Z",)"
              R"("type":1,"severity":2,"payload":{"from":1,"to":2}},)"
              R"({"kind":3,"idempotency_key":"k3","device_uid":"d)"
              "\u00e9"
              R"(v\n\"x\"","ts_device":"2025-03-01T12:00:06Z",)"
              R"("metric":"input.voltage","value":null}]})");
}

// ack_status::done encodes as 3, and the result object's keys come out sorted: "value" before
// "var".
TEST(RequestBodies, AckRequestListsStatusResultTimestamp) {
    json::Value result = json::Value::object();
    result.set("var", "ups.delay.start");
    result.set("value", "30");
    AckRequest ack{ack_status::done, result, "2025-03-01T12:00:05Z"};
    EXPECT_EQ(encode_body(ack), R"({"status":3,"result":{"value":"30","var":"ups.delay.start"},)"
                                R"("ts_device":"2025-03-01T12:00:05Z"})");
}

// Each item goes through compact text and a fresh parse before from_stored, so the test covers
// what a reader of the written text gets back, not just the in-memory value.
TEST(StoredItems, RoundTripThroughTheStoredForm) {
    IngestItem sample;
    sample.kind = item_kind::sample;
    sample.idempotency_key = "k";
    sample.device_uid = "d";
    sample.ts_device = "t";
    sample.metric = "m";
    // -0.25 is exactly representable in binary, so exact equality after the text round trip is a
    // fair check.
    sample.value = -0.25;
    for (const IngestItem& item : {snapshot_item(), event_item(), sample}) {
        json::Value stored = to_stored(item);
        // Written as text, the stored form lists its keys in byte order.
        auto text = json::write_compact(stored);
        auto parsed = json::parse(text);
        ASSERT_TRUE(parsed);
        auto back = from_stored(*parsed);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, item) << text;
    }
    // Unlike encode_body, which starts an item with "kind", the stored form follows byte order
    // throughout.
    EXPECT_EQ(json::write_compact(to_stored(event_item())),
              R"({"device_uid":"mock-online","idempotency_key":"01JNJ5Q3W6T3Z2M9X6E7B8C9D1",)"
              R"("kind":2,"payload":{"from":1,"to":2},"severity":2,)"
              R"("ts_device":"2025-03-01T12:00:05Z","type":1})");
}

// Unknown keys such as "extra" are accepted. For a missing field, the reported column is the end
// of the object; for a wrong value, it is the last character of that value. For example, 256 ends
// at column 11 and lies outside the u8 range of 0 to 255.
TEST(StoredItems, ReadingBackAppliesTheItemRules) {
    struct Case {
        const char* stored;
        const char* error;  // nullptr: reads
    };
    const Case cases[] = {
        {R"({"kind":2,"idempotency_key":"k","device_uid":"d","ts_device":"t","extra":[1]})",
         nullptr},
        {R"({"kind":1,"idempotency_key":"k","device_uid":"d"})",
         "missing field `ts_device` at line 1 column 49"},
        {R"({"ts_device":"t"})", "missing field `kind` at line 1 column 17"},
        {R"({"kind":256,"idempotency_key":"k","device_uid":"d","ts_device":"t"})",
         "invalid value: integer `256`, expected u8 at line 1 column 11"},
        {R"({"kind":"1","idempotency_key":"k","device_uid":"d","ts_device":"t"})",
         "invalid type: string \"1\", expected u8 at line 1 column 11"},
        {R"({"kind":1,"idempotency_key":"k","device_uid":"d","ts_device":"t","metrics":[]})",
         "invalid type: sequence, expected a map at line 1 column 77"},
        {R"({"kind":1,"idempotency_key":"k","device_uid":"d","ts_device":"t","value":"1"})",
         "invalid type: string \"1\", expected f64 at line 1 column 76"},
        {R"([1])", "invalid type: sequence, expected struct IngestItem at line 1 column 3"},
    };
    for (const Case& c : cases) {
        auto parsed = json::parse(c.stored);
        ASSERT_TRUE(parsed) << c.stored;
        auto item = from_stored(*parsed);
        // A null expected error means the text must read; any error text is printed to help
        // diagnosis.
        if (c.error == nullptr) {
            EXPECT_TRUE(item) << c.stored << ": " << item.error().to_string();
        } else {
            ASSERT_FALSE(item) << c.stored;
            EXPECT_EQ(item.error().to_string(), c.error) << c.stored;
        }
    }

    // A stored null reads as absent; integers stand in for the float value.
    auto parsed = json::parse(R"({"kind":3,"idempotency_key":"k","device_uid":"d","ts_device":"t",)"
                              R"("payload":null,"type":null,"metric":"m","value":5})");
    // Null for payload and type reads as absent. The integer 5 is accepted for the float value and
    // compares equal to 5.0.
    ASSERT_TRUE(parsed);
    auto item = from_stored(*parsed);
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->payload);
    EXPECT_FALSE(item->type);
    EXPECT_EQ(item->value, 5.0);
}

// Infinity cannot survive the stored form: to_stored writes the key with a null value, and
// from_stored reads it back as an empty optional, not as infinity.
TEST(StoredItems, NonFiniteValueIsStoredAsNullAndReadsBackAbsent) {
    IngestItem s;
    s.kind = item_kind::sample;
    s.idempotency_key = "k";
    s.device_uid = "d";
    s.ts_device = "t";
    s.value = std::numeric_limits<double>::infinity();
    json::Value stored = to_stored(s);
    ASSERT_NE(stored.find("value"), nullptr);
    EXPECT_TRUE(stored.find("value")->is_null());
    auto back = from_stored(stored);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->value);
}

}  // namespace
}  // namespace ambrix_agent::model
