/*
 * Finds out which GPU the machine has and turns that into a summary, advice and a model choice.
 * The probe runs nvidia-smi, reads the total memory, lists the video controllers, and passes plain
 * values to one decision function that runs no commands itself. Failures on the way become texts
 * or empty values instead of errors, so a recommendation still comes out. The name tests work on
 * lower-cased copies of the controller names.
 */
#include "hardware/hardware.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/system.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotFound = "nvidia-smi not found — no NVIDIA CUDA GPU detected.";
constexpr std::string_view kFailedPrefix = "nvidia-smi failed: ";
constexpr std::string_view kNoGpuReported = "no GPU reported";
constexpr std::string_view kNoGpus = "nvidia-smi returned no GPUs.";
constexpr std::string_view kTimedOut = "nvidia-smi timed out — continuing without GPU details.";
constexpr std::string_view kDefaultName = "NVIDIA GPU";

constexpr std::string_view kNvidiaReady =
    "This machine looks ready for Medium. Small Music still works if you share the GPU with OBS / "
    "VTuber apps.";
constexpr std::string_view kNvidiaPreferSmall =
    ". Prefer Small Music — Medium needs roughly 6+ GB free VRAM (12 GB+ cards recommended when "
    "streaming).";
constexpr std::string_view kIntelPrefix =
    "Intel Arc / Xe GPU. PyTorch will use XPU instead of the CPU. ";
constexpr std::string_view kIntelEnough =
    " GB RAM — Medium can work if you keep other apps light; prefer Generate over Stream.";
constexpr std::string_view kIntelShort =
    " GB RAM — prefer Small Music; Medium wants ~32 GB+ unified memory.";
constexpr std::string_view kIntelUnknown = "Prefer Small Music; Stream is not recommended.";
constexpr std::string_view kAmdAdvice =
    "AMD GPU found, but this app has no Windows DirectML path (torch 2.7). On Linux, install ROCm "
    "to use the GPU. Until then generation stays on CPU — prefer Small Music.";
constexpr std::string_view kNoneAdvice =
    "No NVIDIA, Intel Arc, or AMD ROCm GPU found. Use Small Music on CPU. Medium needs a supported "
    "GPU.";

constexpr std::uint64_t kMediumVramMb = 10240;  // more than this
constexpr std::uint64_t kMediumRamMb = 32768;   // at least this

// Rounded to `decimals` places; glibc rounds exact ties to even, and MiB / 1024
// is always exactly representable, so this is the decimal rounding we want.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// A decimal number: sign, digits, optional fraction, optional exponent. Nothing
// else (no inf, nan or hex), so a driver's "[N/A]" is not a figure.
std::optional<double> parse_decimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." alone fails.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The copy gives strtod the terminating zero that a string_view may lack. An exponent as in
  // 1e999 yields infinity, which mib_from caps.
  return std::strtod(std::string(s).c_str(), nullptr);
}

std::uint64_t mib_from(double value) {
  if (!(value > 0)) return 0;
  // The literal rounds to 2^64 as a double; casting a value that large to 64 bits would be
  // undefined, hence the cap before the cast.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);  // truncates toward zero
}

std::string gb(std::uint64_t mb, int decimals) {
  return fixed(static_cast<double>(mb) / 1024.0, decimals);
}

}  // namespace

// The text of a failed probe is kept because decide_hardware shows it as the summary when no other
// GPU is found.
NvidiaProbe nvidia_probe_from_run(const Result<CapturedRun>& run) {
  if (!run) return {false, std::nullopt, std::string(kNotFound)};
  if (run->exit_code != 0) {
    std::string reason(trim(utf8_lossy(run->err)));
    if (reason.empty()) reason = kNoGpuReported;
    return {false, std::nullopt, std::string(kFailedPrefix) + reason};
  }
  const std::string out = utf8_lossy(run->out);
  std::string_view line(out);
  // Only the first GPU counts. Without a newline, find gives npos and substr keeps the whole text.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trim(line);
  if (line.empty()) return {false, std::nullopt, std::string(kNoGpus)};

  // For "NVIDIA GeForce RTX 3060, 12288" the name ends at the comma and the text becomes "NVIDIA
  // GeForce RTX 3060 · ~12.0 GB VRAM". Without a comma the whole line is the name.
  const size_t comma = line.find(',');
  std::string name(trim(line.substr(0, comma)));
  if (name.empty()) name = kDefaultName;
  if (comma != std::string_view::npos) {
    std::string_view memory = line.substr(comma + 1);
    memory = memory.substr(0, memory.find(','));
    if (auto value = parse_decimal(trim(memory))) {
      const std::uint64_t mb = mib_from(*value);
      return {true, mb, name + " · ~" + gb(mb, 1) + " GB VRAM"};
    }
  }
  // Memory that is missing or not a number still leaves the GPU present; with no figure,
  // decide_hardware does not offer Medium.
  return {true, std::nullopt, name};
}

bool is_intel_arc_xe(std::string_view name, ControllerNaming naming) {
  const std::string n = ascii_lower(name);
  // Must come before the mark tests: "arc" is matched anywhere in the name, so another vendor's
  // name could contain it.
  if (contains_any(n, {"nvidia", "geforce", "quadro", "radeon", "instinct"})) return false;
  // pci.ids names other vendors' chips by code names that may hold "arc" (AMD's
  // Barcelo), and Intel's pre-Xe parts by what they are ("2nd Generation Core
  // Processor Family Integrated Graphics Controller"): only an Intel name with an
  // Arc / Xe mark counts, or the plain "[Intel Graphics]" of newer Xe parts.
  const bool pci_ids = naming == ControllerNaming::pci_ids;
  if (pci_ids && !contains_any(n, {"intel"})) return false;
  if (contains_any(n, {"arc", "iris xe", "iris(r) xe", "lunar lake", "meteor lake", "arrow lake",
                       "panther lake"}))
    return true;
  if (pci_ids) return contains_any(n, {"[intel graphics"});
  // For driver names, "Intel(R) Graphics" passes, while "Intel(R) UHD Graphics 770" is turned
  // away.
  return contains_any(n, {"intel"}) && contains_any(n, {"graphics"}) &&
         !contains_any(n, {"uhd", "hd graphics"});
}

bool is_amd_gpu(std::string_view name) {
  const std::string n = ascii_lower(name);
  if (contains_any(n, {"nvidia", "geforce", "intel"})) return false;
  return contains_any(n, {"radeon", "amd", "instinct"});
}

HardwareInfo decide_hardware(const NvidiaProbe& nvidia, std::optional<std::uint64_t> ram_mb,
                             const std::vector<std::string>& controllers, ControllerNaming naming) {
  HardwareInfo info;
  // These point into controllers, which outlives them; the first match of each kind wins.
  const std::string* intel = nullptr;
  const std::string* amd = nullptr;
  for (const auto& name : controllers) {
    if (!intel && is_intel_arc_xe(name, naming)) intel = &name;
    if (!amd && is_amd_gpu(name)) amd = &name;
  }
  // NVIDIA outranks Intel, and Intel outranks AMD, whatever the order of the controllers. Only the
  // first two branches can make Medium eligible.
  if (nvidia.present) {
    info.summary = nvidia.text;
    // Unknown VRAM is not enough, and the limit is exclusive: 10240 MiB gives small-music, 12288
    // gives medium.
    info.medium_eligible = nvidia.vram_mb && *nvidia.vram_mb > kMediumVramMb;
    info.advice = info.medium_eligible ? std::string(kNvidiaReady)
                                       : info.summary + std::string(kNvidiaPreferSmall);
  } else if (intel) {
    if (ram_mb) {
      info.summary = *intel + " · ~" + gb(*ram_mb, 1) + " GB system RAM (shared GPU memory)";
      // Here the limit itself qualifies: 32768 MiB reads "~32 GB RAM" and gives medium, while
      // 16384 gives small-music.
      info.medium_eligible = *ram_mb >= kMediumRamMb;
      info.advice = std::string(kIntelPrefix) + "~" + gb(*ram_mb, 0) +
                    std::string(info.medium_eligible ? kIntelEnough : kIntelShort);
    } else {
      info.summary = *intel + " (Intel XPU)";
      info.advice = std::string(kIntelPrefix) + std::string(kIntelUnknown);
    }
  } else if (amd) {
    info.summary = *amd;
    info.advice = kAmdAdvice;
  } else {
    info.summary = nvidia.text;
    info.advice = kNoneAdvice;
  }
  info.nvidia_present = nvidia.present;
  // Holds system RAM whenever no VRAM figure was read, also without a supported GPU, so a value
  // here is no proof of video memory.
  info.vram_total_mb = nvidia.vram_mb ? nvidia.vram_mb : ram_mb;
  info.recommended_model_id = info.medium_eligible ? "medium" : "small-music";
  return info;
}

NvidiaProbe query_nvidia_gpu() {
  LaunchOptions o;
  o.program = "nvidia-smi";
  // Without header and units, the first line is already a GPU and its memory a bare number that
  // parse_decimal accepts.
  o.args = {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
  o.stdin_mode = InputMode::closed;
  return nvidia_probe_from_run(run_captured(o));
}

std::vector<std::string> list_video_controllers() {
  auto run = run_captured(video_controller_query());
  // A failed listing looks the same as a machine without controllers; the decision then rests on
  // nvidia-smi alone.
  if (!run || run->exit_code != 0) return {};
  return parse_video_controllers(utf8_lossy(run->out));
}

HardwareInfo probe_hardware() {
  // The two probes run one after the other, so their limits add up. The timed-out text is also
  // used when no thread could be started.
  auto nvidia = run_detached_for<NvidiaProbe>(2000ms, query_nvidia_gpu)
                    .value_or(NvidiaProbe{false, std::nullopt, std::string(kTimedOut)});
  std::optional<std::uint64_t> ram_mb;
  if (auto bytes = total_physical_memory()) ram_mb = *bytes / (1024 * 1024);
  auto controllers = run_detached_for<std::vector<std::string>>(3000ms, list_video_controllers)
                         .value_or(std::vector<std::string>{});
  return decide_hardware(nvidia, ram_mb, controllers, video_controller_naming());
}

nlohmann::ordered_json hardware_info_json(const HardwareInfo& info) {
  nlohmann::ordered_json j;
  j["summary"] = info.summary;
  j["advice"] = info.advice;
  j["nvidiaPresent"] = info.nvidia_present;
  // The key stays, with null, when neither VRAM nor RAM is known.
  j["vramTotalMb"] = info.vram_total_mb ? nlohmann::ordered_json(*info.vram_total_mb) : nullptr;
  j["mediumEligible"] = info.medium_eligible;
  j["recommendedModelId"] = info.recommended_model_id;
  return j;
}

}  // namespace ov
