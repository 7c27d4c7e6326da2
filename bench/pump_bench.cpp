// Output pump throughput: 500 MB of mixed server output (short lines, long
// lines, long stretches without a line end, some non-ASCII text) pumped from a
// child process into the log with a hub token remembered (so every chunk is
// searched for it) against `cat file | cat > log` on the same kind of pipe and
// a plain `cat file > log`, all in the same run. Prints the ratio against the
// pipe copy, with its target, as its last line.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "storage/locations.h"
#include "storage/pumps.h"
#include "storage/token_mask.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uintmax_t kInputBytes = 500'000'000;
constexpr int kRounds = 5;
constexpr double kTarget = 0.9;  // of the pipe copy

// Log-like text without line ends: ASCII words, now and then a non-ASCII one.
std::string make_text_pool(std::mt19937_64& rng) {
  const std::string words[] = {"INFO",   "loading", "model",       "step",   "tensor", "cuda:0",
                               "ok",     "GET",     "/api/health", "200",    "1.25s",  "warmup",
                               "sample", "rate",    "44100",       "tokens", "cache",  "hit"};
  const std::string rare[] = {"\xE2\x86\x92", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "caf\xC3\xA9",
                              "\xF0\x9F\x8E\xB5"};
  std::string pool;
  while (pool.size() < (4u << 20)) {
    const auto r = rng();
    pool += r % 40 == 0 ? rare[(r >> 8) % 4] : words[(r >> 16) % std::size(words)];
    pool.push_back(' ');
  }
  return pool;
}

// A progress bar redrawn in place: carriage returns, block characters, no line end.
std::string make_progress_pool() {
  std::string pool;
  while (pool.size() < (4u << 20)) {
    for (int pct = 0; pct <= 100; ++pct) {
      pool += "\rDownloading model.safetensors: " + std::to_string(pct) + "%|";
      for (int i = 0; i < 40; ++i) pool += i < pct * 40 / 100 ? "\xE2\x96\x88" : " ";
      pool += "| " + std::to_string(pct * 27) + "M/2.7G [00:12<00:10, 120MB/s]";
    }
  }
  return pool;
}

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Appends about `size` bytes of the pool, cut on character boundaries.
void append_slice(std::string& out, const std::string& pool, std::size_t size,
                  std::mt19937_64& rng) {
  size = std::min(size, pool.size() / 2);
  std::size_t begin = rng() % (pool.size() - size);
  std::size_t end = begin + size;
  while (continuation(pool[begin])) ++begin;
  while (end < pool.size() && continuation(pool[end])) ++end;
  out.append(pool, begin, end - begin);
}

void write_input(const fs::path& path) {
  std::mt19937_64 rng(20240611);
  const std::string text = make_text_pool(rng);
  const std::string progress = make_progress_pool();
  std::ofstream file(path, std::ios::binary);
  std::string chunk;
  for (std::uintmax_t written = 0; written < kInputBytes; written += chunk.size()) {
    chunk.clear();
    switch (rng() % 3) {
      case 0:  // a burst of short lines
        for (int i = 0; i < 2000; ++i) {
          append_slice(chunk, text, 20 + rng() % 100, rng);
          chunk.push_back('\n');
        }
        break;
      case 1:  // a few long lines
        for (int i = 0; i < 8; ++i) {
          append_slice(chunk, text, 10'000 + rng() % 300'000, rng);
          chunk.push_back('\n');
        }
        break;
      default:  // a download's progress bar: megabytes without a line end
        append_slice(chunk, progress, 500'000 + rng() % 2'500'000, rng);
        break;
    }
    file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

// CPU time (user and system) of this process, or of its waited-for children.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// CPU seconds of the last copy timed: all of a shell copy; the pumps alone,
// and their writer apart, for the pump.
double last_cpu = 0, last_writer_cpu = 0;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a fixed shell line with the input and log paths as its arguments (no
// data in the script) and returns its time, or none when the copy failed.
std::optional<double> time_shell_copy(const char* script, const fs::path& input,
                                      const fs::path& log) {
  ov::LaunchOptions o;
  o.program = "sh";
  o.args = {"-c", script, "sh", input.string(), log.string()};
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  auto run = ov::run_captured(o);
  const double t = seconds_since(start);
  last_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
  std::error_code ec;
  const bool complete =
      run && run->exit_code == 0 && fs::file_size(log, ec) == fs::file_size(input);
  fs::remove(log, ec);
  if (!complete) return std::nullopt;
  return t;
}

std::optional<double> time_pump(const fs::path& input) {
  const fs::path log = ov::backend_log_path();
  const auto expected = fs::file_size(input);
  ov::LaunchOptions o;
  o.program = "cat";
  o.args = {input.string()};
  o.stdin_mode = ov::InputMode::closed;
  o.stdout_mode = ov::OutputMode::pipe;
  o.stderr_mode = ov::OutputMode::pipe;
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const double writer_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  auto child = ov::start_process(o);
  if (!child) return std::nullopt;
  ov::start_output_pumps(*child);
  // The pumps are detached: the run is over when the last byte is in the log
  // (the input is valid UTF-8, so the log gets it byte for byte). Waiting for
  // the writer first keeps this thread off the two cores meanwhile; after it,
  // at most the pipe's buffer is left to pump.
  (void)child->wait();
  std::error_code ec;
  while (fs::file_size(log, ec) < expected || ec) {
    if (seconds_since(start) > 120) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double t = seconds_since(start);
  last_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;  // the pumps, not the writer
  last_writer_cpu = cpu_seconds(RUSAGE_CHILDREN) - writer_before;
  fs::remove(log, ec);
  return t;
}

struct RemovedAtExit {
  fs::path dir;
  ~RemovedAtExit() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

int main() {
  std::string tmpl = (ov::temp_dir() / "ov-pump-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const RemovedAtExit cleanup{tmpl};
  ::setenv("ORVIK_VASK_USER_DATA", (cleanup.dir / "user").c_str(), 1);
  const fs::path input = cleanup.dir / "output.bin";
  write_input(input);
  const double mb = static_cast<double>(fs::file_size(input)) / 1e6;
  // Masking on, as in a configured studio; the input never holds the token.
  ov::remember_hub_token("hf_BenchTokenNeverPrinted0123456789");
  std::printf("input: %.1f MB of mixed output\n", mb);

  // Best of several rounds, taken in turn, so a busy machine hurts each alike.
  double plain = 1e9, piped = 1e9, pumped = 1e9, reader_cpu = 1e9, pump_cpu = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto p = time_shell_copy("exec cat \"$1\" > \"$2\"", input, cleanup.dir / "plain.log");
    auto q = time_shell_copy("cat \"$1\" | cat > \"$2\"", input, cleanup.dir / "piped.log");
    const double pipe_cpu = last_cpu;
    auto r = time_pump(input);
    if (!p || !q || !r) {
      std::fprintf(stderr, "a copy failed or did not finish\n");
      return 1;
    }
    plain = std::min(plain, *p);
    piped = std::min(piped, *q);
    pumped = std::min(pumped, *r);
    // The reader of the pipe copy is what the pump replaces: both copies less their writer.
    reader_cpu = std::min(reader_cpu, pipe_cpu - last_writer_cpu);
    pump_cpu = std::min(pump_cpu, last_cpu);
  }
  std::printf("plain cat file > log:       %5.0f MB/s\n", mb / plain);
  std::printf("cat file | cat > log:       %5.0f MB/s (reference: the same pipe, no decoding)\n",
              mb / piped);
  std::printf("output pump:                %5.0f MB/s (best of %d rounds each)\n", mb / pumped,
              kRounds);
  std::printf("CPU per GB: pump %.2f s, the pipe copy's reader about %.2f s (for information)\n",
              pump_cpu * 1000 / mb, reader_cpu * 1000 / mb);
  std::printf("pump/plain copy: %.2f (for information)\n", plain / pumped);
  std::printf("ratio pump/pipe copy: %.2f (target >= %.1f)\n", piped / pumped, kTarget);
  return 0;
}
