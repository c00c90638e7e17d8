// How long `quiramtool insert` takes to fill a table, against a baseline
// measured in the same run: the same records inserted in-process through the
// cursor, with their values converted beforehand. The ratio is what reading
// JSON lines and running as its own process cost on top of the engine.
//
//   quiramtool_insert_bench [rows]      (100000 by default)
//
// The table has six fields (128-byte records), a primary index and two
// secondary indexes. Reported: wall seconds of both runs, their ratio, and the
// tool's CPU times and peak resident memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "table/cursor.h"
#include "engine/data_engine.h"
#include "engine/session.h"
#include "tools/quiramtool/schema.h"
#include "tools/quiramtool/values.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* kSchema = R"({
  "fields": [
    {"name": "id", "type": "integer", "required": true},
    {"name": "name", "type": "varchar", "size": 40},
    {"name": "city", "type": "varchar", "size": 24},
    {"name": "amount", "type": "money"},
    {"name": "born", "type": "date"},
    {"name": "code", "type": "char", "size": 8}
  ],
  "indexes": [
    {"fields": ["id"], "primary": true},
    {"name": "by_name", "fields": ["name"]},
    {"name": "by_city_born", "fields": ["city", "born"]}
  ]
})";

std::string MakeRows(int count) {
  std::mt19937 rng(20240611);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::string rows;
  char line[256];
  for (int i = 1; i <= count; ++i) {
    std::snprintf(line, sizeof line,
                  "{\"id\":%d,\"name\":\"name %08d xyzzy\",\"city\":\"city %d\",\"amount\":%d.%02d,"
                  "\"born\":\"19%02d-%02d-%02d\",\"code\":\"C%06d\"}\n",
                  i, pick(0, 99999999), pick(0, 499), pick(0, 9999), pick(0, 99), pick(0, 99),
                  pick(1, 12), pick(1, 28), i);
    rows += line;
  }
  return rows;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The in-process run: values converted first, then only the inserts timed.
double InsertThroughCursor(const std::string& dir, const std::string& rows) {
  using namespace quiram;
  TDataSession* session = Engine().CreateSession();
  TDataDirectory* directory = session->OpenDirectory(dir, dir);
  double seconds = 0;
  {
    TDataCursor cursor(*directory, "baseline");
    cursor.CreateTable(tool::ReadSchema(json::parse(kSchema), std::nullopt));
    cursor.Open();
    std::vector<std::vector<std::pair<int, tool::TFieldInput>>> records;
    size_t start = 0;
    while (start < rows.size()) {
      const size_t end = rows.find('\n', start);
      const json row = json::parse(rows.substr(start, end - start));
      std::vector<std::pair<int, tool::TFieldInput>> values;
      for (const auto& [key, value] : row.items()) {
        const int field = cursor.FieldNumber(key);
        values.emplace_back(field, tool::ValueFromJson(cursor.Field(field), value, 0));
      }
      records.push_back(std::move(values));
      start = end + 1;
    }
    const auto begin = Clock::now();
    for (const auto& values : records) {
      cursor.Append();
      for (const auto& [field, input] : values)
        cursor.SetFieldValue(field, input.bytes.data(), input.bytes.size());
      cursor.Post();
    }
    seconds = Seconds(Clock::now() - begin);
    cursor.Close();
  }
  session->CloseDirectory(directory);
  Engine().FreeSession(session);
  return seconds;
}

struct ToolRun {
  int status = -1;
  double seconds = 0;
  rusage usage{};
};

ToolRun RunTool(const std::vector<std::string>& args, const std::string& stdin_path) {
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  std::string program = QUIRAMTOOL_PATH;
  argv.push_back(program.data());
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  ToolRun run;
  const auto begin = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!stdin_path.empty()) {
      const int in = open(stdin_path.c_str(), O_RDONLY);
      dup2(in, 0);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  wait4(pid, &run.status, 0, &run.usage);
  run.seconds = Seconds(Clock::now() - begin);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  char pattern[] = "/tmp/quiramtool-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  size_t row_bytes = 0;
  {
    const std::string rows = MakeRows(count);
    row_bytes = rows.size();
    std::ofstream(dir + "/rows.jsonl") << rows;
    std::ofstream(dir + "/schema.json") << kSchema;
  }

  // The tool runs first, while this process is still small: a child's peak
  // memory counts what it had before it ran the program.
  const ToolRun create =
      RunTool({"create", dir, "tool", "--schema", dir + "/schema.json"}, std::string());
  const ToolRun insert = RunTool({"insert", dir, "tool"}, dir + "/rows.jsonl");

  quiram::Engine().Start();
  std::string rows;
  {
    std::ifstream in(dir + "/rows.jsonl");
    rows.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const double baseline = InsertThroughCursor(dir + "/", rows);
  quiram::Engine().Stop();
  std::filesystem::remove_all(dir);
  if (create.status != 0 || insert.status != 0) {
    std::fprintf(stderr, "quiramtool failed (create %d, insert %d)\n", create.status,
                 insert.status);
    return 1;
  }

  auto cpu = [](const timeval& t) {
    return Seconds(std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec));
  };
  std::printf("rows                      %d (%zu bytes of JSON lines)\n", count, row_bytes);
  std::printf("cursor inserts (baseline) %.2f s\n", baseline);
  std::printf("quiramtool insert         %.2f s (user %.2f s, system %.2f s)\n", insert.seconds,
              cpu(insert.usage.ru_utime), cpu(insert.usage.ru_stime));
  std::printf("ratio tool / baseline     %.2f\n", insert.seconds / baseline);
  std::printf("quiramtool peak memory    %.1f MB\n", insert.usage.ru_maxrss / 1024.0);
  return 0;
}
