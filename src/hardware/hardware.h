// GPU detection and the model recommendation of the welcome flow.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"

namespace ov {

struct HardwareInfo {
  std::string summary;
  std::string advice;
  bool nvidia_present = false;
  std::optional<std::uint64_t> vram_total_mb;
  bool medium_eligible = false;
  std::string recommended_model_id;
};

// What nvidia-smi told about the first GPU.
struct NvidiaProbe {
  bool present = false;
  std::optional<std::uint64_t> vram_mb;
  std::string text;
};

// The keys summary, advice, nvidiaPresent, vramTotalMb, mediumEligible,
// recommendedModelId in this order.
nlohmann::ordered_json hardware_info_json(const HardwareInfo& info);

// The probe command: both waits included, about 5 s at most. Never fails.
HardwareInfo probe_hardware();

// Runs nvidia-smi once.
NvidiaProbe query_nvidia_gpu();

// Names of the machine's video controllers, in the system's order.
std::vector<std::string> list_video_controllers();

// Pure pieces, tested on their own.
NvidiaProbe nvidia_probe_from_run(const Result<CapturedRun>& run);
bool is_intel_arc_xe(std::string_view name, ControllerNaming naming);
bool is_amd_gpu(std::string_view name);
HardwareInfo decide_hardware(const NvidiaProbe& nvidia, std::optional<std::uint64_t> ram_mb,
                             const std::vector<std::string>& controllers, ControllerNaming naming);

}  // namespace ov
