/*
 * Checks the capacity report a worker gives about itself: which statuses and GPUs count as valid,
 * how device lists are merged, and how the report is written and read as JSON. Small builders
 * return values that are valid by default, and the table tests alter a copy of one, so a failing
 * row points to one rule. The merge tests hand plain vectors to from_devices and need no real GPU;
 * several then run the result through valid(). The JSON tests pin the exact text and the reader's
 * messages. The tests share no mutable state and can run in any order.
 */
#include "worker/worker_capacity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "media/media_video.hpp"

namespace {

using worker_capacity::Capacity;
using worker_capacity::Gpu;
using worker_desktop::AdmissionReason;
using worker_desktop::Status;

// The four pause thresholds stay unset, as server mode requires; setting even one makes the status
// invalid.
Status server_status() {
  Status status;
  status.enabled = false;
  status.accepting_jobs = true;
  status.reason = AdmissionReason::server;
  status.max_jobs = 4;
  status.max_cpu_threads = 2;
  return status;
}

// Desktop mode needs its pause thresholds, so all of them are set. The readings 12.5 and 40.0 have
// exact binary forms, which keeps their JSON text predictable.
Status desktop_status() {
  Status status;
  status.enabled = true;
  status.accepting_jobs = true;
  status.reason = AdmissionReason::ready;
  status.priority = wire::AdmissionPriority::applied;
  status.max_jobs = 8;
  status.max_cpu_threads = 1;
  status.cpu_pause_percent = 60;
  status.memory_pause_percent = 85;
  status.gpu_pause_percent = 70;
  status.gpu_memory_pause_percent = 85;
  status.pause_on_battery = true;
  status.cpu_percent = 12.5;
  status.memory_percent = 40.0;
  status.on_battery = false;
  return status;
}

// Id and index come from the same number, so they agree: nvidia(1) has id "nvidia-1" and index 1.
// The range is not checked here, which lets the tables ask for nvidia(8) and see it refused.
Gpu nvidia(std::uint32_t index, bool available = true) {
  return Gpu{"nvidia-" + std::to_string(index),
             "nvidia-nvenc",
             index,
             "RTX 4000",
             available,
             false,
             std::nullopt,
             std::nullopt};
}

// `index` is the render node number, not a count from zero: vaapi(128) has id "vaapi-renderD128".
Gpu vaapi(std::uint32_t index) {
  return Gpu{"vaapi-renderD" + std::to_string(index),
             "vaapi",
             index,
             "Arc A380",
             true,
             false,
             std::nullopt,
             std::nullopt};
}

// For these backends the id equals the backend name and there is no index. Any name is taken, so
// an unknown backend can be built as well.
Gpu plain(const std::string& backend) {
  return Gpu{backend, backend, std::nullopt, "Integrated", true, false, std::nullopt, std::nullopt};
}

// `times` counts pieces, not bytes: a two-byte character repeated 96 times gives 192 bytes. The
// model length rows depend on that difference.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Keeps the report's own order, so one comparison checks both which devices are listed and how
// they are sorted.
std::vector<std::string> ids(const Capacity& capacity) {
  std::vector<std::string> out;
  for (const Gpu& gpu : capacity.gpus) out.push_back(gpu.id);
  return out;
}

// --- Status::valid ---------------------------------------------------------------------------

struct StatusCase {
  const char* name;
  // A function rather than a value, so each status is built only when its row is evaluated.
  std::function<Status()> make;
  bool valid;
};

// Takes the status by value and returns the changed copy, so a row states only how it departs from
// a valid baseline.
Status with(Status status, const std::function<void(Status&)>& change) {
  change(status);
  return status;
}

TEST(StatusValid, Table) {
  // Limits come as neighbouring rows, the last accepted value beside the first refused one: 32 and
  // 33 jobs for a server, thresholds of 9 and 10 for the CPU. The desktop limit is lower: its
  // baseline already has 8 jobs, and 9 is refused. When moving a limit, change both rows of its
  // pair.
  const std::vector<StatusCase> cases = {
      {"server", [] { return server_status(); }, true},
      {"desktop", [] { return desktop_status(); }, true},
      {"server 32 jobs", [] { return with(server_status(), [](Status& s) { s.max_jobs = 32; }); },
       true},
      {"server 33 jobs", [] { return with(server_status(), [](Status& s) { s.max_jobs = 33; }); },
       false},
      {"zero jobs", [] { return with(server_status(), [](Status& s) { s.max_jobs = 0; }); }, false},
      {"desktop 9 jobs", [] { return with(desktop_status(), [](Status& s) { s.max_jobs = 9; }); },
       false},
      {"no cpu threads",
       [] { return with(server_status(), [](Status& s) { s.max_cpu_threads = 0; }); }, false},
      {"three cpu threads",
       [] { return with(desktop_status(), [](Status& s) { s.max_cpu_threads = 3; }); }, false},
      {"ready but not accepting",
       [] { return with(desktop_status(), [](Status& s) { s.accepting_jobs = false; }); }, false},
      {"server but not accepting",
       [] { return with(server_status(), [](Status& s) { s.accepting_jobs = false; }); }, false},
      {"accepting while busy",
       [] {
         // `accepting_jobs` is still true from the baseline, which contradicts a busy reason. The
         // next row clears it and passes with another busy reason.
         return with(desktop_status(), [](Status& s) { s.reason = AdmissionReason::cpu_busy; });
       },
       false},
      {"paused, not accepting",
       [] {
         return with(desktop_status(), [](Status& s) {
           s.reason = AdmissionReason::gpu_busy;
           s.accepting_jobs = false;
         });
       },
       true},
      {"server reason in desktop mode",
       [] { return with(desktop_status(), [](Status& s) { s.reason = AdmissionReason::server; }); },
       false},
      {"ready reason in server mode",
       [] { return with(server_status(), [](Status& s) { s.reason = AdmissionReason::ready; }); },
       false},
      {"server manual pause",
       [] {
         // A server is not tied to the server reason: a manual pause is valid too, provided that
         // it stops accepting jobs.
         return with(server_status(), [](Status& s) {
           s.reason = AdmissionReason::manual_pause;
           s.accepting_jobs = false;
         });
       },
       true},
      {"desktop without a threshold",
       [] { return with(desktop_status(), [](Status& s) { s.gpu_pause_percent.reset(); }); },
       false},
      {"server with a threshold",
       [] { return with(server_status(), [](Status& s) { s.memory_pause_percent = 50; }); }, false},
      {"cpu threshold 9",
       [] { return with(desktop_status(), [](Status& s) { s.cpu_pause_percent = 9; }); }, false},
      {"cpu threshold 10",
       [] { return with(desktop_status(), [](Status& s) { s.cpu_pause_percent = 10; }); }, true},
      {"cpu threshold 95",
       [] { return with(desktop_status(), [](Status& s) { s.cpu_pause_percent = 95; }); }, true},
      {"cpu threshold 96",
       [] { return with(desktop_status(), [](Status& s) { s.cpu_pause_percent = 96; }); }, false},
      {"memory threshold 24",
       [] { return with(desktop_status(), [](Status& s) { s.memory_pause_percent = 24; }); },
       false},
      {"memory threshold 25",
       [] { return with(desktop_status(), [](Status& s) { s.memory_pause_percent = 25; }); }, true},
      {"memory threshold 96",
       [] { return with(desktop_status(), [](Status& s) { s.memory_pause_percent = 96; }); },
       false},
      {"gpu threshold 0",
       [] { return with(desktop_status(), [](Status& s) { s.gpu_pause_percent = 0; }); }, false},
      {"gpu threshold 1 and 100",
       [] {
         // Both ends of the GPU range in one row. It is wider than the CPU range, which the rows
         // above hold to 10 through 95.
         return with(desktop_status(), [](Status& s) {
           s.gpu_pause_percent = 1;
           s.gpu_memory_pause_percent = 100;
         });
       },
       true},
      {"gpu memory threshold 101",
       [] { return with(desktop_status(), [](Status& s) { s.gpu_memory_pause_percent = 101; }); },
       false},
      {"cpu reading 0 and memory 100",
       [] {
         // Readings, unlike thresholds, may touch both 0 and 100.
         return with(desktop_status(), [](Status& s) {
           s.cpu_percent = 0.0;
           s.memory_percent = 100.0;
         });
       },
       true},
      {"negative cpu reading",
       [] { return with(desktop_status(), [](Status& s) { s.cpu_percent = -0.1; }); }, false},
      {"memory reading above 100",
       [] { return with(desktop_status(), [](Status& s) { s.memory_percent = 100.1; }); }, false},
      {"NaN reading",
       [] {
         // NaN compares false with everything, so a test of the form "below 0 or above 100" would
         // let it through. This row guards against such a rewrite.
         return with(desktop_status(),
                     [](Status& s) { s.cpu_percent = std::numeric_limits<double>::quiet_NaN(); });
       },
       false},
      {"infinite reading",
       [] {
         return with(desktop_status(),
                     [](Status& s) { s.memory_percent = std::numeric_limits<double>::infinity(); });
       },
       false},
  };
  // All rows run even after a failure, since EXPECT_EQ does not stop the test; the name tells
  // which one failed.
  for (const StatusCase& test : cases) {
    EXPECT_EQ(test.make().valid(), test.valid) << test.name;
  }
}

// --- Capacity::valid -------------------------------------------------------------------------

struct GpuCase {
  const char* name;
  Gpu gpu;
  bool valid;
};

// The counterpart of with() for GPUs; many rows can start from nvidia(0) without affecting each
// other.
Gpu changed(Gpu gpu, const std::function<void(Gpu&)>& change) {
  change(gpu);
  return gpu;
}

// The id must be exactly the text that backend and index produce, so "nvidia-00" fails for index
// 0. The rows for render nodes 127 and 256 change id and index together; they still match, and
// only the range 128 to 255 is broken.
TEST(CapacityValid, OneGpuTable) {
  // Model names have two limits. 97 ASCII letters are only 97 bytes but too many characters. 64
  // three-byte characters plus "a" are only 65 characters but 193 bytes, one more than the 192
  // bytes of the accepted two-byte row. Control characters are refused, including U+0085, which
  // takes two bytes in UTF-8, while U+00A0 is no control character and passes. The lone byte C3
  // starts a sequence that never ends, so it is not UTF-8.
  const std::vector<GpuCase> cases = {
      {"vaapi 128", vaapi(128), true},
      {"vaapi 255", vaapi(255), true},
      {"vaapi 127", changed(vaapi(128), [](Gpu& g) { g.index = 127, g.id = "vaapi-renderD127"; }),
       false},
      {"vaapi 256", changed(vaapi(128), [](Gpu& g) { g.index = 256, g.id = "vaapi-renderD256"; }),
       false},
      {"vaapi without index", changed(vaapi(128), [](Gpu& g) { g.index.reset(); }), false},
      {"nvidia 0", nvidia(0), true},
      {"nvidia 7", nvidia(7), true},
      {"nvidia 8", nvidia(8), false},
      {"nvidia leading zero", changed(nvidia(0), [](Gpu& g) { g.id = "nvidia-00"; }), false},
      {"nvidia id of another index", changed(nvidia(0), [](Gpu& g) { g.id = "nvidia-1"; }), false},
      {"nvidia without index", changed(nvidia(0), [](Gpu& g) { g.index.reset(); }), false},
      {"amd-amf", plain("amd-amf"), true},
      {"apple-videotoolbox", plain("apple-videotoolbox"), true},
      {"intel-qsv", plain("intel-qsv"), true},
      {"intel-qsv with index", changed(plain("intel-qsv"), [](Gpu& g) { g.index = 0; }), false},
      {"amd-amf with another id", changed(plain("amd-amf"), [](Gpu& g) { g.id = "amd"; }), false},
      {"unknown backend", plain("cuda"), false},
      {"backend in capitals", changed(plain("intel-qsv"), [](Gpu& g) { g.backend = "Intel-QSV"; }),
       false},
      {"utilization 100", changed(nvidia(0), [](Gpu& g) { g.utilization_percent = 100; }), true},
      {"utilization 101", changed(nvidia(0), [](Gpu& g) { g.utilization_percent = 101; }), false},
      {"memory 101", changed(nvidia(0), [](Gpu& g) { g.memory_percent = 101; }), false},
      {"model of 96 characters", changed(nvidia(0), [](Gpu& g) { g.model = repeat("a", 96); }),
       true},
      {"model of 97 characters", changed(nvidia(0), [](Gpu& g) { g.model = repeat("a", 97); }),
       false},
      {"model of 96 two-byte characters",
       changed(nvidia(0), [](Gpu& g) { g.model = repeat("\xC3\xA9", 96); }), true},
      {"model of 193 bytes",
       changed(nvidia(0), [](Gpu& g) { g.model = repeat("\xE2\x82\xAC", 64) + "a"; }), false},
      {"empty model", changed(nvidia(0), [](Gpu& g) { g.model = ""; }), false},
      {"model with a tab", changed(nvidia(0), [](Gpu& g) { g.model = "RTX\t4000"; }), false},
      {"model with DEL", changed(nvidia(0), [](Gpu& g) { g.model = "RTX\x7F"; }), false},
      {"model with U+0085", changed(nvidia(0), [](Gpu& g) { g.model = "RTX\xC2\x85"; }), false},
      {"model with U+00A0", changed(nvidia(0), [](Gpu& g) { g.model = "RTX\xC2\xA0"; }), true},
      {"model not UTF-8", changed(nvidia(0), [](Gpu& g) { g.model = "RTX\xC3"; }), false},
  };
  for (const GpuCase& test : cases) {
    // The status is valid, so the verdict depends on the GPU alone. The extra parentheses are
    // needed because the macro would split its arguments at the comma inside the braces.
    EXPECT_EQ((Capacity{server_status(), {test.gpu}}.valid()), test.valid) << test.name;
  }
}

TEST(CapacityValid, ListRules) {
  EXPECT_TRUE((Capacity{server_status(), {}}.valid()));
  EXPECT_TRUE((Capacity{desktop_status(), {nvidia(0), nvidia(1), plain("intel-qsv")}}.valid()));

  Status broken = desktop_status();
  // The reason is still "ready", so the status contradicts itself, and that alone spoils a report
  // without GPUs.
  broken.accepting_jobs = false;
  EXPECT_FALSE((Capacity{broken, {}}.valid()));

  // Each entry is valid alone; the repeated id is what fails.
  EXPECT_FALSE((Capacity{server_status(), {nvidia(0), nvidia(0)}}.valid()));

  std::vector<Gpu> eight;
  // Render nodes 128 to 135: eight different ids, the most a valid report may hold.
  for (std::uint32_t i = 0; i < 8; ++i) eight.push_back(vaapi(128 + i));
  EXPECT_TRUE((Capacity{server_status(), eight}.valid()));
  std::vector<Gpu> nine = eight;
  // Node 200 is in range and not yet listed, so only the count of nine is wrong.
  nine.push_back(vaapi(200));
  EXPECT_FALSE((Capacity{server_status(), nine}.valid()));
}

// --- snapshots -------------------------------------------------------------------------------

TEST(CapacitySnapshot, NothingGivesAnEmptyValidReport) {
  media_video::NvidiaInventory inventory;
  // A null tool set and a default inventory are both legal input and add no devices.
  Capacity report = worker_capacity::snapshot_with_inventory(server_status(), nullptr, inventory);
  EXPECT_TRUE(report.gpus.empty());
  EXPECT_TRUE(report.valid());
  // Comparing the JSON texts covers every written field of the status at once.
  EXPECT_EQ(json::to_text(report.desktop), json::to_text(server_status()));
  EXPECT_TRUE(worker_capacity::snapshot(desktop_status(), nullptr).gpus.empty());
}

TEST(CapacitySnapshot, InventoryAddsUnlistedDevicesAsIdle) {
  // The readings are set so that the test can tell whether the tool's own entry survives the
  // merge.
  Gpu tool = nvidia(0);
  tool.active = true;
  tool.utilization_percent = 35;
  tool.memory_percent = 20;
  // Same id as the tool but marked unavailable: if the inventory entry won, the comparison with
  // `tool` would fail.
  Gpu detected_again = nvidia(0, false);
  Gpu detected = nvidia(1);
  // Starts out available, active and with readings, so the checks below prove that these are
  // cleared and not merely copied from an idle device.
  detected.active = true;
  detected.utilization_percent = 90;
  detected.memory_percent = 50;

  const std::vector<Gpu> tools = {tool};
  const std::vector<Gpu> inventory = {detected_again, detected};
  Capacity report = worker_capacity::from_devices(server_status(), tools, inventory);
  // Two entries from three inputs: devices are matched by id, and the tool's entry is kept.
  ASSERT_EQ(ids(report), (std::vector<std::string>{"nvidia-0", "nvidia-1"}));
  EXPECT_EQ(json::to_text(report.gpus[0]), json::to_text(tool));
  EXPECT_FALSE(report.gpus[1].available);
  EXPECT_FALSE(report.gpus[1].active);
  EXPECT_FALSE(report.gpus[1].utilization_percent);
  EXPECT_FALSE(report.gpus[1].memory_percent);
  // The model is carried over; only the state of the device is reset.
  EXPECT_EQ(report.gpus[1].model, detected.model);
  EXPECT_TRUE(report.valid());
}

TEST(CapacitySnapshot, InventoryStopsAtEightButToolDevicesStay) {
  std::vector<Gpu> tools;
  for (std::uint32_t i = 0; i < 6; ++i) tools.push_back(vaapi(130 + i));
  std::vector<Gpu> inventory;
  for (std::uint32_t i = 0; i < 4; ++i) inventory.push_back(nvidia(i));
  // Six tool devices leave 8 - 6 = 2 places, which go to the first two inventory entries; nvidia-2
  // and nvidia-3 are dropped. Sorting comes afterwards and moves the two added ones to the front.
  Capacity report = worker_capacity::from_devices(server_status(), tools, inventory);
  EXPECT_EQ(ids(report),
            (std::vector<std::string>{"nvidia-0", "nvidia-1", "vaapi-renderD130",
                                      "vaapi-renderD131", "vaapi-renderD132", "vaapi-renderD133",
                                      "vaapi-renderD134", "vaapi-renderD135"}));
  EXPECT_TRUE(report.valid());

  // Now nine tool devices and no place left for the inventory. Tool devices are not cut to fit, so
  // the report grows past eight and valid() refuses it; a caller cannot assume that a merged
  // report is valid.
  for (std::uint32_t i = 0; i < 3; ++i) tools.push_back(vaapi(140 + i));
  report = worker_capacity::from_devices(server_status(), tools, inventory);
  EXPECT_EQ(report.gpus.size(), 9u);
  EXPECT_FALSE(report.valid());
}

TEST(CapacitySnapshot, SortsIdsAsBytesKeepingEqualOnesInOrder) {
  // The twins share an id and differ only in model, which makes their relative order visible.
  Gpu first_twin = plain("intel-qsv");
  first_twin.model = "first";
  Gpu second_twin = plain("intel-qsv");
  second_twin.model = "second";
  // The twins are kept apart and the ids unsorted, so the expected order cannot arise by leaving
  // the input alone.
  const std::vector<Gpu> tools = {vaapi(129),  first_twin, nvidia(1), plain("apple-videotoolbox"),
                                  second_twin, vaapi(128)};
  // Both lists are sorted as one: amd-amf comes from the inventory yet ends up first.
  const std::vector<Gpu> inventory = {nvidia(0), plain("amd-amf")};
  Capacity report = worker_capacity::from_devices(server_status(), tools, inventory);
  EXPECT_EQ(ids(report), (std::vector<std::string>{"amd-amf", "apple-videotoolbox", "intel-qsv",
                                                   "intel-qsv", "nvidia-0", "nvidia-1",
                                                   "vaapi-renderD128", "vaapi-renderD129"}));
  // Equal ids keep their input order, so the sort has to be a stable one.
  EXPECT_EQ(report.gpus[2].model, "first");
  EXPECT_EQ(report.gpus[3].model, "second");

  // A shorter id that is a prefix of a longer one sorts first.
  Gpu shorter = nvidia(1);
  Gpu longer = nvidia(1);
  // Only the id changes and the index stays 1: ordering goes by the id text, not by the number.
  longer.id = "nvidia-10";
  // The longer id goes in first, so the sort has to swap them.
  const std::vector<Gpu> prefixed = {longer, shorter};
  report = worker_capacity::from_devices(server_status(), prefixed, {});
  EXPECT_EQ(ids(report), (std::vector<std::string>{"nvidia-1", "nvidia-10"}));
}

// --- JSON ------------------------------------------------------------------------------------

TEST(CapacityJson, WritesKeysInOrderAndReadsBack) {
  Gpu gpu = plain("apple-videotoolbox");
  gpu.model = "Apple M2";
  Capacity report{desktop_status(), {gpu}};
  const std::string text = json::to_text(report);
  // The text is compared as a whole, so key order counts. Unset values are written as null rather
  // than left out, and 40.0 keeps its decimal part.
  EXPECT_EQ(text,
            "{\"desktop\":{\"enabled\":true,\"accepting_jobs\":true,\"reason\":\"ready\","
            "\"priority\":\"applied\",\"max_jobs\":8,\"max_cpu_threads\":1,"
            "\"cpu_pause_percent\":60,\"memory_pause_percent\":85,\"gpu_pause_percent\":70,"
            "\"gpu_memory_pause_percent\":85,\"pause_on_battery\":true,\"cpu_percent\":12.5,"
            "\"memory_percent\":40.0,\"on_battery\":false},"
            "\"gpus\":[{\"id\":\"apple-videotoolbox\",\"backend\":\"apple-videotoolbox\","
            "\"index\":null,\"model\":\"Apple M2\",\"available\":true,\"active\":false,"
            "\"utilization_percent\":null,\"memory_percent\":null}]}");
  // Reading must accept the nulls that writing produced, or this round trip would fail.
  EXPECT_EQ(json::to_text(Capacity::from_json(text)), text);
}

TEST(CapacityJson, ServerStatusWritesNulls) {
  // `pause_on_battery` is written as false while the unset thresholds and readings become null.
  // The priority was never set by the builder, so "not_requested" is its default.
  EXPECT_EQ(json::to_text(server_status()),
            "{\"enabled\":false,\"accepting_jobs\":true,\"reason\":\"server\","
            "\"priority\":\"not_requested\",\"max_jobs\":4,\"max_cpu_threads\":2,"
            "\"cpu_pause_percent\":null,\"memory_pause_percent\":null,\"gpu_pause_percent\":null,"
            "\"gpu_memory_pause_percent\":null,\"pause_on_battery\":false,\"cpu_percent\":null,"
            "\"memory_percent\":null,\"on_battery\":null}");
}

// The message of the reader's failure without its position, which the codec's own tests cover.
std::string decode_error(std::string_view text) {
  // Only DecodeError is turned into text; another exception type escapes and fails the test.
  try {
    Capacity::from_json(text);
  } catch (const json::DecodeError& error) {
    const std::string& message = error.message();
    const std::size_t at = message.rfind(" at line 1 column ");
    EXPECT_NE(at, std::string::npos) << message;
    // If the suffix was not found, `at` is npos and the whole message is returned, so the caller's
    // comparison still shows it.
    return message.substr(0, at);
  }
  return "decoded";
}

TEST(CapacityJson, ReadingIsStrict) {
  // Thresholds and readings are left out on purpose: the first check shows that optional fields
  // may be absent, not just null.
  const std::string status =
      "{\"enabled\":false,\"accepting_jobs\":true,\"reason\":\"server\","
      "\"priority\":\"not_requested\",\"max_jobs\":1,\"max_cpu_threads\":2,"
      "\"pause_on_battery\":false}";
  EXPECT_EQ(decode_error("{\"desktop\":" + status + ",\"gpus\":[]}"), "decoded");
  EXPECT_EQ(decode_error("{\"desktop\":" + status + ",\"gpus\":[],\"extra\":1}"),
            "unknown field `extra`, expected `desktop` or `gpus`");
  EXPECT_EQ(decode_error("{\"desktop\":" + status + "}"), "missing field `gpus`");
  // `desktop` is missing too, but the repeated key is noticed while reading, before missing fields
  // are looked for.
  EXPECT_EQ(decode_error("{\"gpus\":[],\"gpus\":[]}"), "duplicate field `gpus`");
  // Here too the unknown key is reported ahead of the many missing ones.
  EXPECT_EQ(decode_error("{\"desktop\":{\"enabled\":false,\"speed\":1},\"gpus\":[]}"),
            "unknown field `speed`, expected one of `enabled`, `accepting_jobs`, `reason`, "
            "`priority`, `max_jobs`, `max_cpu_threads`, `cpu_pause_percent`, "
            "`memory_pause_percent`, `gpu_pause_percent`, `gpu_memory_pause_percent`, "
            "`pause_on_battery`, `cpu_percent`, `memory_percent`, `on_battery`");
  // Several fields are missing; the first one in key order is named.
  EXPECT_EQ(decode_error("{\"desktop\":{\"enabled\":false},\"gpus\":[]}"),
            "missing field `accepting_jobs`");
  std::string wrong_priority = status;
  // 13 is the length of "not_requested" without quotes, so the surrounding quotes stay in place.
  wrong_priority.replace(wrong_priority.find("not_requested"), 13, "lowered");
  EXPECT_EQ(decode_error("{\"desktop\":" + wrong_priority + ",\"gpus\":[]}"),
            "unknown variant `lowered`, expected one of `not_requested`, `applied`, `unavailable`");
  std::string wrong_reason = status;
  // This search includes the quotes, hence 8 characters and a replacement that brings its own.
  wrong_reason.replace(wrong_reason.find("\"server\""), 8, "\"idle\"");
  EXPECT_EQ(decode_error("{\"desktop\":" + wrong_reason + ",\"gpus\":[]}"),
            "unknown variant `idle`, expected one of `server`, `ready`, `manual_pause`, "
            "`warming_up`, `cpu_busy`, `memory_busy`, `gpu_busy`, `on_battery`, `power_unknown`, "
            "`telemetry_unavailable`");
  EXPECT_EQ(decode_error("{\"desktop\":" + status + ",\"gpus\":[{\"id\":\"amd-amf\"}]}"),
            "missing field `backend`");
  // 256 is the first value that does not fit the field's type, so reading itself fails. The
  // tighter limit of 100 is covered by the valid() rows above.
  EXPECT_EQ(decode_error("{\"desktop\":" + status +
                         ",\"gpus\":[{\"id\":\"amd-amf\",\"backend\":\"amd-amf\",\"model\":\"X\","
                         "\"available\":true,\"active\":false,\"utilization_percent\":256}]}"),
            "invalid value: integer `256`, expected u8");
}

}  // namespace
