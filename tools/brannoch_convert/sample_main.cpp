// brannoch-sample: makes a sample site of projects whose tables are of
// earlier table versions, for trying brannoch-convert (scripts/demo uses
// it). Each project is a settings file NAME.brx at TableVersion 1.01 beside
// its table. The tables are written by the old-table writer.
//
//   brannoch-sample DIR [--records N] [-q]
//
// It names each file it wrote, in a line "PATH: what it is" (-q: none).
// DIR/shop/SHOP      version 1.04: every kind of field, memo and graphic
//                    values of several BLOB blocks, three indexes
// DIR/archive/ARCHIVE version 2.00, encrypted under the password in
//                    DIR/passwords.txt
// DIR/archive/1998/CONTACTS  version 1.00, small
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "engine/versions.h"
#include "storage/data_file_format.h"
#include "tools/common/usage.h"
#include "tools/old_tables/old_table_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace quiram;
using namespace quiram::testing;

// The same string encrypts the archive table and is written to passwords.txt, so the
// --password-file option can be given that file.
constexpr const char* kSamplePassword = "brannoch";
// Day number of 2000-01-01 (days since 0001-01-01, plus 1).
constexpr int32_t kDay2000 = 730120;
// Turns a day number plus milliseconds into the single value stored in the Shipped timestamp
// field.
constexpr double kMillisecondsPerDay = 86400000.0;

// A header's LastUpdated as stored: the date and time as days since
// 1899-12-30, less the bias the format takes off.
double StoredLastUpdated(int32_t day_number, double fraction_of_day) {
  // The fraction adds the time of day: 0.6875 is 16.5 hours out of 24, which is 16:30.
  return day_number - kDayNumberOf18991230 + fraction_of_day - kLastUpdatedBias;
}

// A small deterministic generator, so every sample is the same.
class Random {
 public:
  // A 64-bit linear congruential step. It returns the high bits, because the low bits of such a
  // generator repeat with short periods.
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  // Below(10) yields 0 to 9, which is what indexing kCities with it needs.
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  // Each Write function makes its own Random from this fixed seed, so a table's contents depend
  // only on --records.
  uint64_t state_ = 20240601;
};

// There are 14 names, and every use picks one with Below(14), so the list and those calls must
// change together. kCities and Below(10) are tied the same way.
const char* const kNames[] = {"Ada",   "Bram", "Cleo", "Dario", "Edda",  "Femke", "Goran",
                              "Hilde", "Ivo",  "Jana", "Kees",  "Lotte", "Mirko", "Nina"};
const char* const kCities[] = {"Amsterdam", "Bergen", "Cork",    "Dubrovnik", "Eindhoven",
                               "Faro",      "Graz",   "Haarlem", "Izmir",     "Jena"};

std::string Memo(Random& random, int i, size_t length) {
  // Pads with city names after the record number until the text is long enough, then cuts it to
  // exactly length, even mid-word; length 100 gives 100 bytes.
  std::string text = "Note " + std::to_string(i) + ": ";
  while (text.size() < length) text += kCities[random.Below(10)] + std::string(" ");
  text.resize(length);
  return text;
}

std::string Graphic(Random& random, size_t length) {
  std::string bytes(length, '\0');
  // Every byte value from 0 to 255 can occur, so the graphic values contain zero bytes and are
  // carried as binary in std::string.
  for (char& c : bytes) c = static_cast<char>(random.Below(256));
  return bytes;
}

// Writes `contents` to `path`; a failure names the file and the system's
// reason.
void WriteSmallFile(const fs::path& path, const std::string& contents) {
  // errno is cleared first, so a stream failure that set no errno is reported as EIO instead of a
  // stale code.
  errno = 0;
  std::ofstream out(path, std::ios::binary);
  out << contents;
  out.close();
  // Checked after close, so a failure to flush the buffered contents is caught as well.
  if (!out) {
    const int error = errno != 0 ? errno : EIO;
    throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
  }
}

void WriteSettings(const fs::path& dir, const std::string& name) {
  // Makes the parent directories too, which the nested archive/1998 directory needs.
  fs::create_directories(dir);
  WriteSmallFile(dir / (name + ".brx"),
                 "[Program]\r\nTableVersion=1.01\r\nTitle=" + name + " sample\r\n");
}

// Each table is streamed record by record, so its size is bounded by the
// disk, not by memory.
void WriteShop(const std::string& base, int records) {
  Random random;
  OldTable t;
  t.version = 2;  // 1.04
  t.description = "Shop orders";
  t.last_updated = StoredLastUpdated(kDay2000 + 534, 0.6875);  // 2001-06-18 16:30
  // With 512-byte blocks, memos of 100 to 2399 bytes take one to five blocks (2399 / 512 is about
  // 4.7).
  t.blob_block_size = 512;
  t.fields = {
      OldField{"ID", kFieldTypeInteger},
      OldField{"Customer", kFieldTypeString, 0, 30},
      OldField{"City", kFieldTypeString, 0, 20},
      OldField{"Ordered", kFieldTypeDate},
      OldField{"At", kFieldTypeTime},
      OldField{"Shipped", kFieldTypeTimestamp},
      OldField{"Paid", kFieldTypeBoolean},
      OldField{"Items", kFieldTypeSmallInt},
      OldField{"Weight", kFieldTypeFloat},
      OldField{"Price", kFieldTypeFloat, kSubTypeMoney},
      OldField{"Discount", kFieldTypeBCD, 0, 0, 2},
      OldField{"Shelf", kFieldTypeWord},
      OldField{"Code", kFieldTypeBytes, 0, 4},
      OldField{"Notes", kFieldTypeBlob, kSubTypeMemo},
      OldField{"Photo", kFieldTypeBlob, kSubTypeGraphic},
  };
  // Field numbers count from 1: {1} is ID, {2} is Customer and {3, 4} is City then Ordered.
  t.indexes = {OldIndex{"", {1}, true}, OldIndex{"ByCustomer", {2}, false, false, true},
               OldIndex{"ByCityDate", {3, 4}, false, true}};
  OldTableStream out(base, t);
  for (int i = 1; i <= records; ++i) {
    // The day falls within 3650 days after kDay2000. The time of day is a whole second, expressed
    // in milliseconds.
    const int32_t day = kDay2000 + static_cast<int32_t>(random.Below(3650));
    const int32_t ms = static_cast<int32_t>(random.Below(86400)) * 1000;
    OldRecord r;
    // Values follow the field order above. Shipped is (day + 2) days in milliseconds plus the
    // time. Code is four bytes, for example "CB1!" for record 1. Every seventh record gets a
    // graphic of 600 to 1799 bytes.
    r.values = {
        OldI32(i),
        OldText(std::string(kNames[random.Below(14)]) + " " + kNames[random.Below(14)]),
        OldText(kCities[random.Below(10)]),
        OldI32(day),
        OldI32(ms),
        OldF64((day + 2) * kMillisecondsPerDay + ms),
        OldI16(static_cast<int16_t>(random.Below(2))),
        OldI16(static_cast<int16_t>(1 + random.Below(40))),
        OldF64(0.25 * random.Below(400)),
        OldF64(random.Below(100000) / 100.0),
        OldBcd(static_cast<int64_t>(random.Below(5000)) * 100),
        OldI16(static_cast<int16_t>(random.Below(60000))),
        std::string("C") + static_cast<char>('A' + i % 26) + static_cast<char>('0' + i % 10) + "!",
        // Memos of one to five blocks; every tenth record has none.
        i % 10 == 0 ? std::optional<std::string>() : Memo(random, i, 100 + random.Below(2300)),
        i % 7 == 0 ? Graphic(random, 600 + random.Below(1200)) : std::optional<std::string>(),
    };
    // A few deleted records, as a table in use has.
    r.deleted = i % 97 == 0;
    out.Add(r);
  }
  out.Finish();
}

void WriteArchive(const std::string& base, int records) {
  Random random;
  OldTable t;
  t.version = 4;  // 2.00
  t.password = kSamplePassword;
  t.description = "Archived invoices";
  t.last_updated = StoredLastUpdated(kDay2000 + 1805, 0.375);  // 2004-12-10 09:00
  t.fields = {
      OldField{"No", kFieldTypeInteger, kSubTypeAutoInc},
      OldField{"Invoice", kFieldTypeLargeInt},
      OldField{"Client", kFieldTypeString, 0, 40},
      OldField{"Issued", kFieldTypeDate},
      OldField{"Total", kFieldTypeFloat, kSubTypeMoney},
      OldField{"Text", kFieldTypeBlob, kSubTypeMemo},
  };
  // Set to the number of records, because No runs from 1 up to that number.
  t.last_auto_inc = records;
  t.indexes = {OldIndex{"", {1}, true}, OldIndex{"ByClient", {3, 4}}};
  OldTableStream out(base, t);
  for (int i = 1; i <= records; ++i) {
    OldRecord r;
    // Invoice is 2000000000000 + i, a value beyond 32 bits for the LargeInt field.
    r.values = {OldI32(i),
                OldI64(2000000000000LL + i),
                OldText(std::string(kNames[random.Below(14)]) + " & Co"),
                OldI32(kDay2000 + static_cast<int32_t>(random.Below(3650))),
                OldF64(random.Below(1000000) / 100.0),
                Memo(random, i, 200 + random.Below(1200))};
    out.Add(r);
  }
  out.Finish();
}

void WriteContacts(const std::string& base, int records) {
  Random random;
  OldTable t;
  t.version = 0;                                            // 1.00
  t.last_updated = StoredLastUpdated(kDay2000 - 362, 0.5);  // 1999-01-04 12:00
  t.fields = {OldField{"ID", kFieldTypeInteger}, OldField{"Name", kFieldTypeString, 0, 25},
              OldField{"Phone", kFieldTypeString, 0, 15}};
  t.indexes = {OldIndex{"", {1}, true}};
  OldTableStream out(base, t);
  // The phone suffix is 100000 + Below(899999), which is always six digits, from 100000 to 999998.
  for (int i = 1; i <= records; ++i)
    out.Add({{OldI32(i), OldText(kNames[random.Below(14)]),
              OldText("+31 " + std::to_string(100000 + random.Below(899999)))}});
  out.Finish();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"brannoch-sample: makes a sample site of projects with tables of earlier versions",
               "brannoch-sample"};
  app.set_version_flag("--version", quiram::ProgramVersionText("brannoch-sample"));
  app.footer(
      "\nThe site: DIR/shop/SHOP.brx (table version 1.04), DIR/archive/ARCHIVE.brx (2.00,\n"
      "encrypted) and DIR/archive/1998/CONTACTS.brx (1.00), each project at TableVersion\n"
      "1.01 beside its table, and DIR/passwords.txt, the password of ARCHIVE. Each file is\n"
      "named on a line \"PATH: what it is\" once written (-q: none).\n"
      "\n"
      "Exit status: 0 when the site was made, 1 when a file could not be written (the\n"
      "reason is said), 2 for a usage error (also a DIR that exists already).");
  std::string directory;
  int records = 3000;
  bool quiet = false;
  app.add_option("DIR", directory, "Where to make the site (must not exist yet)")->required();
  app.add_option("--records", records, "Records of the largest table")
      ->check(CLI::Range(1, 5000000));
  app.add_flag("-q,--quiet", quiet, "Name no file written (errors only)");
  // Whenever ParseCommandLine returns a value, the run ends at once with that value as the exit
  // status.
  if (const std::optional<int> done = cli::ParseCommandLine(app, argc, argv)) return *done;

  const fs::path root(directory);
  std::error_code ec;
  // symlink_status is used so that a dangling symlink also counts as existing and is refused. If
  // the call itself fails, the path counts as not existing.
  if (fs::exists(fs::symlink_status(root, ec)))
    return cli::UsageError(app, directory + " exists already; give a new directory");
  auto wrote = [&](const fs::path& path, const std::string& what) {
    if (quiet) return;
    std::printf("%s: %s\n", path.string().c_str(), what.c_str());
    // Flushed after each line, so every file is named as soon as it is done, even when stdout is a
    // pipe.
    std::fflush(stdout);
  };
  const int shop_records = records;
  // The archive gets half of --records and the contacts a sixth, each at least one: --records 5
  // gives 5, 2 and 1.
  const int archive_records = std::max(1, records / 2);
  const int contact_records = std::max(1, records / 6);
  // Every 97th record of the shop is deleted, as in a table in use.
  const int shop_rows = shop_records - shop_records / 97;
  // Picks the singular for one: rows(1) gives "1 record" and rows(2) gives "2 records".
  auto rows = [](int n) { return std::to_string(n) + (n == 1 ? " record" : " records"); };
  // Each project's settings file is written before its table. A failure at any step leaves the
  // site partly written, which is why the message asks for it to be deleted.
  try {
    WriteSettings(root / "shop", "SHOP");
    WriteShop((root / "shop" / "SHOP").string(), shop_records);
    wrote(root / "shop" / "SHOP.brx",
          "project SHOP, table version 1.04, " + rows(shop_rows) + ", TableVersion=1.01");
    WriteSettings(root / "archive", "ARCHIVE");
    WriteArchive((root / "archive" / "ARCHIVE").string(), archive_records);
    wrote(root / "archive" / "ARCHIVE.brx", "project ARCHIVE, table version 2.00, " +
                                                rows(archive_records) +
                                                ", encrypted, TableVersion=1.01");
    WriteSettings(root / "archive" / "1998", "CONTACTS");
    WriteContacts((root / "archive" / "1998" / "CONTACTS").string(), contact_records);
    wrote(root / "archive" / "1998" / "CONTACTS.brx",
          "project CONTACTS, table version 1.00, " + rows(contact_records) + ", TableVersion=1.01");
    WriteSmallFile(root / "passwords.txt", std::string(kSamplePassword) + "\n");
    wrote(root / "passwords.txt", "the password of ARCHIVE, for brannoch-convert --password-file");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brannoch-sample: %s\n", e.what());
    std::fprintf(stderr, "brannoch-sample: the site in %s is not complete; delete it\n",
                 directory.c_str());
    return 1;
  }
  // A write error on stdout, which may show only at this last flush, still makes the exit status
  // 1.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
