/*
 * Tests the CSV log against a hand-set UTC clock and a scratch directory. The tests cover file
 * names built from labels and the clock's day, microsecond rounding of the ISO time, the form of
 * each column, and errors for non-numeric fixed-point values. They also cover header handling on
 * new and existing files, and check that eight threads appending under two labels that sanitise
 * alike leave one header and only whole rows.
 */
#include "fleet/csv_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace tallyrig {
namespace {

// Calendar time in UTC, "now" set by hand: the tests do not depend on the host's zone.
class UtcTime final : public LocalTime {
 public:
  explicit UtcTime(std::time_t now) : now_(now) {}
  std::time_t now() const override { return now_; }
  std::tm local(std::time_t t) const override {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
  }
  // Moves "now" so a test can cross into the next day. It is not synchronised, so it is changed
  // only while no append runs.
  void set(std::time_t now) { now_ = now; }

 private:
  std::time_t now_;
};

// The tests' "now": the expected file names carry its UTC day, and adding 86400 reaches the
// following day.
constexpr std::time_t k20250131Noon = 1738281600 + 12 * 3600;

class ScratchDir {
 public:
  ScratchDir() {
    char templ[] = "/tmp/tallyrig-csv-XXXXXX";
    // mkdtemp replaces the X's with a unique suffix and creates the directory; the destructor
    // removes it together with every file inside.
    path_ = ::mkdtemp(templ);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  // Binary mode keeps the bytes exact, so a missing or doubled header or line feed shows up in
  // comparisons.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kHeader = std::string(kCsvHeader) + "\n";

TEST(CsvLogTest, FileNamesFromLabelAndLocalDate) {
  const UtcTime local(k20250131Noon);
  const CsvLog log("/unused", local);
  // Each expected name is the sanitised label plus "_", the clock's day and ".csv". An empty label
  // leaves only the underscore and the date, and ".." becomes two underscores before it.
  const struct {
    const char* label;
    const char* file;
  } cases[] = {
      {"Rig #1 (attic)", "Rig__1__attic__2025-01-31.csv"},
      {"192.168.1.50", "192_168_1_50_2025-01-31.csv"},
      {"Z\xc3\xbcrich-1", "Z\xc3\xbcrich-1_2025-01-31.csv"},  // "ü" kept
      {"e\xcc\x81", "e__2025-01-31.csv"},                     // combining accent
      {"a/b", "a_b_2025-01-31.csv"},
      {"..", "___2025-01-31.csv"},
      {"", "_2025-01-31.csv"},
      {"under_score-dash", "under_score-dash_2025-01-31.csv"},
      {"Rig\xf0\x9f\x94\xa5", "Rig__2025-01-31.csv"},                           // emoji
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac_2025-01-31.csv"},  // letters (Lo)
      {"x\xc2\xb2\xe2\x85\xab", "x\xc2\xb2\xe2\x85\xab_2025-01-31.csv"},        // numbers No and Nl
      {"tab\there", "tab_here_2025-01-31.csv"},
      {"bad\xff", "bad__2025-01-31.csv"},  // a byte that is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(log.file_name(c.label), c.file) << "label: " << c.label;
}

TEST(CsvLogTest, IsoTimeRoundsToTheMicrosecond) {
  const UtcTime local(0);
  const struct {
    double t;
    const char* iso;
  } cases[] = {
      {1700000000.0, "2023-11-14T22:13:20"},
      {1700000000.5, "2023-11-14T22:13:20.500000"},
      {1700000000.25, "2023-11-14T22:13:20.250000"},
      {1700000000.0000004, "2023-11-14T22:13:20"},         // rounds to zero microseconds
      {1700000000.9999996, "2023-11-14T22:13:21"},         // rounds up into the next second
      {1700000000.0078125, "2023-11-14T22:13:20.007812"},  // exact tie: to even
      {1700000000.0234375, "2023-11-14T22:13:20.023438"},  // exact tie: to even
      {1738367999.999999, "2025-01-31T23:59:59.999999"},
      {0.0, "1970-01-01T00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_local_time(c.t, local), c.iso) << std::setprecision(20) << "t = " << c.t;
  }
}

TEST(CsvLogTest, RowColumns) {
  const UtcTime local(0);
  const struct {
    const char* name;
    double t;
    const char* record;
    const char* row;
  } cases[] = {
      {"ties to even and integers as doubles", 1700000000.5,
       R"({"hashRate":1050.125,"temp":55.25,"vrTemp":54.75,"power":15,"frequency":525})",
       "1700000000,2023-11-14T22:13:20.500000,1050.12,55.2,54.8,15.00,0,0,525,0,0,0"},
      {"seconds round up", 1700000000.6, R"({})",
       "1700000001,2023-11-14T22:13:20.600000,0.00,0.0,0.0,0.00,0,0,0,0,0,0"},
      {"a full record", 1700000000.0,
       R"({"hashRate":1062.8699951,"temp":59.875,"vrTemp":49,"power":18.8294678,)"
       R"("voltage":5031.25,"coreVoltage":1150.0,"frequency":525,"sharesAccepted":16602,)"
       R"("sharesRejected":11,"uptimeSeconds":274563})",
       "1700000000,2023-11-14T22:13:20,1062.87,59.9,49.0,18.83,5031,1150,525,16602,11,274563"},
      {"plain form of floats and negatives", 1700000000.0,
       R"({"temp":-1,"sharesAccepted":16602.0,"sharesRejected":-3,"uptimeSeconds":12.5})",
       "1700000000,2023-11-14T22:13:20,0.00,-1.0,0.0,0.00,0,0,0,16602.0,-3,12.5"},
      {"non-numbers in the last three columns", 1700000000.0,
       R"({"sharesAccepted":null,"sharesRejected":"1,2\"x\"\n","uptimeSeconds":true})",
       "1700000000,2023-11-14T22:13:20,0.00,0.0,0.0,0.00,0,0,0,,1_2_x__,true"},
      {"booleans in fixed-point columns stand for 1 and 0", 1700000000.0,
       R"({"temp":false,"frequency":true})",
       "1700000000,2023-11-14T22:13:20,0.00,0.0,0.0,0.00,0,0,1,0,0,0"},
      {"an object in the last column", 1700000000.0, R"({"uptimeSeconds":{"a":1,"b":2}})",
       "1700000000,2023-11-14T22:13:20,0.00,0.0,0.0,0.00,0,0,0,0,0,{_a_:1__b_:2}"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the assertion message.
    SCOPED_TRACE(c.name);
    const HistoryPoint p = HistoryPoint::from_record(c.t, Json::parse(c.record));
    EXPECT_EQ(csv_row(p, local), c.row);
  }
}

TEST(CsvLogTest, FixedPointColumnsNeedNumbers) {
  const UtcTime local(0);
  const struct {
    const char* record;
    const char* error;
  } cases[] = {
      {R"({"temp":null})", "CSV log: temp is not a number (null)"},
      {R"({"hashRate":"1.2 TH"})", "CSV log: hashRate is not a number (\"1.2 TH\")"},
      {R"({"voltage":[5000]})", "CSV log: voltage is not a number ([5000])"},
  };
  for (const auto& c : cases) {
    const HistoryPoint p = HistoryPoint::from_record(1700000000, Json::parse(c.record));
    try {
      csv_row(p, local);
      // Reached only if csv_row returned normally.
      ADD_FAILURE() << "no failure for " << c.record;
    } catch (const CsvError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// A sample whose only field is hashRate. kRow1 and kRow2 are its rows for hashrate 1 and 2, with
// every other column 0.
HistoryPoint sample(double hashrate) {
  return HistoryPoint::from_record(1700000000, Json{{"hashRate", hashrate}});
}
const std::string kRow1 = "1700000000,2023-11-14T22:13:20,1.00,0.0,0.0,0.00,0,0,0,0,0,0\n";
const std::string kRow2 = "1700000000,2023-11-14T22:13:20,2.00,0.0,0.0,0.00,0,0,0,0,0,0\n";

TEST(CsvLogTest, HeaderOnlyInANewFile) {
  ScratchDir dir;
  UtcTime local(k20250131Noon);
  CsvLog log(dir.path(), local);
  log.append_csv("Rig 1", sample(1));
  log.append_csv("Rig 1", sample(2));
  EXPECT_EQ(slurp(dir.file("Rig_1_2025-01-31.csv")), kHeader + kRow1 + kRow2);

  // An existing file, even an empty one, is continued without a header.
  std::ofstream(dir.file("Rig_2_2025-01-31.csv")).close();
  log.append_csv("Rig 2", sample(1));
  EXPECT_EQ(slurp(dir.file("Rig_2_2025-01-31.csv")), kRow1);

  // The next local day starts a new file.
  local.set(k20250131Noon + 86400);
  log.append_csv("Rig 1", sample(2));
  EXPECT_EQ(slurp(dir.file("Rig_1_2025-02-01.csv")), kHeader + kRow2);
  EXPECT_EQ(slurp(dir.file("Rig_1_2025-01-31.csv")), kHeader + kRow1 + kRow2);
}

TEST(CsvLogTest, FailuresReachTheCaller) {
  ScratchDir dir;
  const UtcTime local(k20250131Noon);
  // The "logs" directory is never created, so open fails with ENOENT and the message names the
  // file, not the whole path.
  CsvLog missing(dir.file("logs"), local);
  try {
    missing.append_csv("Rig", sample(1));
    ADD_FAILURE() << "no failure for a missing folder";
  } catch (const CsvError& e) {
    EXPECT_STREQ(e.what(), "CSV log: cannot open Rig_2025-01-31.csv: No such file or directory");
  }

  // A value without a form fails the append; the file it created keeps its header.
  CsvLog log(dir.path(), local);
  const HistoryPoint bad = HistoryPoint::from_record(1700000000, Json{{"temp", nullptr}});
  // The first failing append creates the file and writes only the header. The second finds the
  // file existing, writes nothing and still throws.
  EXPECT_THROW(log.append_csv("Rig", bad), CsvError);
  EXPECT_EQ(slurp(dir.file("Rig_2025-01-31.csv")), kHeader);
  EXPECT_THROW(log.append_csv("Rig", bad), CsvError);
  EXPECT_EQ(slurp(dir.file("Rig_2025-01-31.csv")), kHeader);
}

TEST(CsvLogConcurrencyTest, LabelsThatSanitiseAlikeShareOneFileWithWholeRows) {
  ScratchDir dir;
  const UtcTime local(k20250131Noon);
  CsvLog log(dir.path(), local);
  constexpr int kThreads = 8;
  constexpr int kRowsEach = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Even threads log hashrate 1 under "Rig #1" and odd ones hashrate 2 under "Rig.#1". Both
    // labels sanitise to "Rig__1", so all 400 rows go to one file.
    threads.emplace_back([&log, i] {
      const bool first = i % 2 == 0;
      const HistoryPoint p = sample(first ? 1 : 2);
      for (int k = 0; k < kRowsEach; ++k) log.append_csv(first ? "Rig #1" : "Rig.#1", p);
    });
  }
  for (auto& t : threads) t.join();

  std::istringstream text(slurp(dir.file("Rig__1_2025-01-31.csv")));
  std::string line;
  ASSERT_TRUE(std::getline(text, line));
  EXPECT_EQ(line + "\n", kHeader);
  std::map<std::string, int> rows;
  while (std::getline(text, line)) ++rows[line + "\n"];
  const std::map<std::string, int> expected = {{kRow1, kThreads / 2 * kRowsEach},
                                               {kRow2, kThreads / 2 * kRowsEach}};
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace tallyrig
