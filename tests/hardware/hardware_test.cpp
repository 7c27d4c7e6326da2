#include "hardware/hardware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/system.h"
#include "support/fake_programs.h"
#include "support/system_texts.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

Result<CapturedRun> ran(int code, std::string out, std::string err = "") {
  return CapturedRun{code, false, std::move(out), std::move(err)};
}

TEST(NvidiaProbe, ReadsTheFirstLineOnly) {
  struct Case {
    Result<CapturedRun> run;
    bool present;
    std::optional<std::uint64_t> vram;
    std::string text;
  };
  const Case cases[] = {
      {fail("No such file or directory (os error 2)"), false, std::nullopt,
       "nvidia-smi not found — no NVIDIA CUDA GPU detected."},
      {ran(9, "", "  NVIDIA-SMI has failed\n"), false, std::nullopt,
       "nvidia-smi failed: NVIDIA-SMI has failed"},
      {ran(-9, "", ""), false, std::nullopt, "nvidia-smi failed: no GPU reported"},
      {ran(0, " \n", ""), false, std::nullopt, "nvidia-smi returned no GPUs."},
      {ran(0, "NVIDIA GeForce RTX 4090, 24564\n"), true, 24564,
       "NVIDIA GeForce RTX 4090 · ~24.0 GB VRAM"},
      {ran(0, "RTX A, 8192\r\nRTX B, 49152\n"), true, 8192, "RTX A · ~8.0 GB VRAM"},
      {ran(0, " , 8192"), true, 8192, "NVIDIA GPU · ~8.0 GB VRAM"},
      {ran(0, "Tesla T4, [N/A]\n"), true, std::nullopt, "Tesla T4"},
      {ran(0, "Tesla T4\n"), true, std::nullopt, "Tesla T4"},
      {ran(0, "G, 1.2e4, extra"), true, 12000, "G · ~11.7 GB VRAM"},
      {ran(0, "G, 10240.9"), true, 10240, "G · ~10.0 GB VRAM"},
      {ran(0, "G, -5"), true, 0, "G · ~0.0 GB VRAM"},
      {ran(0, "G, inf"), true, std::nullopt, "G"},
      {ran(0, "G, 256"), true, 256, "G · ~0.2 GB VRAM"},  // 0.25: tie goes to even
      {ran(0, "G, 768"), true, 768, "G · ~0.8 GB VRAM"},  // 0.75: tie goes to even
  };
  for (const auto& c : cases) {
    const auto p = nvidia_probe_from_run(c.run);
    EXPECT_EQ(p.present, c.present) << c.text;
    EXPECT_EQ(p.vram_mb, c.vram) << c.text;
    EXPECT_EQ(p.text, c.text);
  }
}

TEST(Keywords, IntelArcXeAndAmdByDriverNames) {
  struct Case {
    std::string name;
    bool intel, amd;
  };
  const Case cases[] = {
      {"Intel(R) Iris(R) Xe Graphics", true, false},
      {"Intel(R) Arc(TM) A770 Graphics", true, false},
      {"Intel(R) Graphics", true, false},
      {"Intel(R) UHD Graphics 770", false, false},
      {"Intel(R) HD Graphics 620", false, false},
      {"Some Search Device", true, false},  // "arc" inside another word
      {"NVIDIA GeForce RTX 3060", false, false},
      {"AMD Radeon(TM) Graphics", false, true},
      {"AMD Instinct MI300", false, true},
      {"Radeon Arc Hybrid", false, true},  // excluded from Intel by "radeon"
      {"Intel Meteor Lake-P Arc", true, false},
      {"Matrox G200", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_intel_arc_xe(c.name, ControllerNaming::driver), c.intel) << c.name;
    EXPECT_EQ(is_amd_gpu(c.name), c.amd) << c.name;
  }
}

TEST(Decision, FirstApplyingCaseWins) {
  const NvidiaProbe absent{false, std::nullopt,
                           "nvidia-smi not found — no NVIDIA CUDA GPU detected."};
  struct Case {
    NvidiaProbe nvidia;
    std::optional<std::uint64_t> ram;
    std::vector<std::string> controllers;
    std::string summary, advice;
    std::optional<std::uint64_t> vram_total;
    bool eligible;
  };
  const Case cases[] = {
      {{true, 24564, "RTX · ~24.0 GB VRAM"},
       65536,
       {"Intel(R) Arc(TM) A770 Graphics"},
       "RTX · ~24.0 GB VRAM",
       "This machine looks ready for Medium. Small Music still works if you share the GPU with "
       "OBS / VTuber apps.",
       24564,
       true},
      {{true, 10240, "G · ~10.0 GB VRAM"},
       65536,
       {},
       "G · ~10.0 GB VRAM",
       "G · ~10.0 GB VRAM. Prefer Small Music — Medium needs roughly 6+ GB free VRAM (12 GB+ cards "
       "recommended when streaming).",
       10240,
       false},
      {{true, 10241, "G"},
       std::nullopt,
       {},
       "G",
       "This machine looks ready for Medium. Small Music still works if you share the GPU with "
       "OBS / VTuber apps.",
       10241,
       true},
      {{true, std::nullopt, "Tesla"},
       16384,
       {},
       "Tesla",
       "Tesla. Prefer Small Music — Medium needs roughly 6+ GB free VRAM (12 GB+ cards recommended "
       "when streaming).",
       16384,
       false},
      {absent,
       32768,
       {"Intel(R) UHD Graphics", "Intel(R) Arc(TM) A770 Graphics"},
       "Intel(R) Arc(TM) A770 Graphics · ~32.0 GB system RAM (shared GPU memory)",
       "Intel Arc / Xe GPU. PyTorch will use XPU instead of the CPU. ~32 GB RAM — Medium can work "
       "if you keep other apps light; prefer Generate over Stream.",
       32768,
       true},
      {absent,
       32767,
       {"Intel(R) Graphics"},
       "Intel(R) Graphics · ~32.0 GB system RAM (shared GPU memory)",
       "Intel Arc / Xe GPU. PyTorch will use XPU instead of the CPU. ~32 GB RAM — prefer Small "
       "Music; Medium wants ~32 GB+ unified memory.",
       32767,
       false},
      {absent,
       2560,
       {"Intel(R) Graphics"},  // 2.5 GB: tie goes to even
       "Intel(R) Graphics · ~2.5 GB system RAM (shared GPU memory)",
       "Intel Arc / Xe GPU. PyTorch will use XPU instead of the CPU. ~2 GB RAM — prefer Small "
       "Music; Medium wants ~32 GB+ unified memory.",
       2560,
       false},
      {absent,
       std::nullopt,
       {"Intel(R) Graphics"},
       "Intel(R) Graphics (Intel XPU)",
       "Intel Arc / Xe GPU. PyTorch will use XPU instead of the CPU. Prefer Small Music; Stream is "
       "not recommended.",
       std::nullopt,
       false},
      {absent,
       8192,
       {"Intel(R) HD Graphics", "AMD Radeon(TM) Graphics"},
       "AMD Radeon(TM) Graphics",
       "AMD GPU found, but this app has no Windows DirectML path (torch 2.7). On Linux, install "
       "ROCm to use the GPU. Until then generation stays on CPU — prefer Small Music.",
       8192,
       false},
      {absent,
       std::nullopt,
       {"Intel(R) UHD Graphics"},
       absent.text,
       "No NVIDIA, Intel Arc, or AMD ROCm GPU found. Use Small Music on CPU. Medium needs a "
       "supported GPU.",
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    const auto info = decide_hardware(c.nvidia, c.ram, c.controllers, ControllerNaming::driver);
    EXPECT_EQ(info.summary, c.summary);
    EXPECT_EQ(info.advice, c.advice) << c.summary;
    EXPECT_EQ(info.nvidia_present, c.nvidia.present) << c.summary;
    EXPECT_EQ(info.vram_total_mb, c.vram_total) << c.summary;
    EXPECT_EQ(info.medium_eligible, c.eligible) << c.summary;
    EXPECT_EQ(info.recommended_model_id, c.eligible ? "medium" : "small-music") << c.summary;
  }
}

TEST(Decision, JsonKeysInOrder) {
  const auto info =
      decide_hardware({true, 24564, "RTX"}, std::nullopt, {}, ControllerNaming::driver);
  EXPECT_EQ(hardware_info_json(info).dump(),
            R"({"summary":"RTX","advice":"This machine looks ready for Medium. Small Music still )"
            R"(works if you share the GPU with OBS / VTuber apps.","nvidiaPresent":true,)"
            R"("vramTotalMb":24564,"mediumEligible":true,"recommendedModelId":"medium"})");
  EXPECT_EQ(hardware_info_json(decide_hardware({}, std::nullopt, {}, ControllerNaming::driver))
                .at("vramTotalMb"),
            nullptr);
}

TEST(VideoControllers, ReadsDisplayClassesFromLspci) {
  const auto names = parse_video_controllers(
      "00:00.0 Host bridge: Intel Corporation Device 0d57\n"
      "00:02.0 VGA compatible controller: Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics] "
      "(rev 0c)\n"
      "01:00.0 3D controller: NVIDIA Corporation GA107M [GeForce RTX 3050 Mobile] (rev a1)\n"
      "02:00.0 Display controller: Advanced Micro Devices, Inc. [AMD/ATI] Rembrandt\n");
  EXPECT_EQ(names,
            (std::vector<std::string>{"Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]",
                                      "NVIDIA Corporation GA107M [GeForce RTX 3050 Mobile]",
                                      "Advanced Micro Devices, Inc. [AMD/ATI] Rembrandt"}));
}

// lspci lines as pci.ids names the devices. The Meteor, Lunar and Arrow Lake and
// Battlemage names come from pci.ids editions newer than Debian 12's.
TEST(Keywords, OnlyArcAndXePartsCountAmongLspciNames) {
  struct Case {
    std::string line;
    bool intel, amd;
  };
  const Case cases[] = {
      {"03:00.0 VGA compatible controller: Intel Corporation DG2 [Arc A770] (rev 08)", true, false},
      {"03:00.0 VGA compatible controller: Intel Corporation DG2 [Arc A370M] (rev 05)", true,
       false},
      {"03:00.0 VGA compatible controller: Intel Corporation DG1 [Iris Xe MAX Graphics] (rev 01)",
       true, false},
      {"00:02.0 VGA compatible controller: Intel Corporation TigerLake-LP GT2 [Iris Xe Graphics] "
       "(rev 01)",
       true, false},
      {"00:02.0 VGA compatible controller: Intel Corporation Alder Lake-UP3 GT2 [Iris Xe Graphics] "
       "(rev 0c)",
       true, false},
      {"00:02.0 VGA compatible controller: Intel Corporation Raptor Lake-P [Iris Xe Graphics] (rev "
       "04)",
       true, false},
      {"00:02.0 VGA compatible controller: Intel Corporation Meteor Lake-P [Intel Arc Graphics] "
       "(rev 08)",
       true, false},
      {"00:02.0 VGA compatible controller: Intel Corporation Lunar Lake [Intel Arc Graphics 130V / "
       "140V] (rev 04)",
       true, false},
      {"00:02.0 VGA compatible controller: Intel Corporation Arrow Lake-S [Intel Graphics] (rev "
       "06)",
       true, false},
      {"03:00.0 VGA compatible controller: Intel Corporation Battlemage G21 [Intel Graphics]", true,
       false},
      // Before Xe: by generation, HD, UHD, Iris Plus and Iris Pro, Atom.
      {"00:02.0 VGA compatible controller: Intel Corporation 2nd Generation Core Processor Family "
       "Integrated Graphics Controller (rev 09)",
       false, false},
      {"00:02.0 VGA compatible controller: Intel Corporation 3rd Gen Core processor Graphics "
       "Controller (rev 09)",
       false, false},
      {"00:02.0 VGA compatible controller: Intel Corporation Xeon E3-1200 v3/4th Gen Core "
       "Processor "
       "Integrated Graphics Controller (rev 06)",
       false, false},
      {"00:02.0 VGA compatible controller: Intel Corporation Haswell-ULT Integrated Graphics "
       "Controller (rev 0b)",
       false, false},
      {"00:02.0 VGA compatible controller: Intel Corporation Broadwell-U Integrated Graphics (rev "
       "09)",
       false, false},
      {"00:02.0 VGA compatible controller: Intel Corporation HD Graphics 620 (rev 02)", false,
       false},
      {"00:02.0 VGA compatible controller: Intel Corporation Skylake GT2 [HD Graphics 520] (rev "
       "07)",
       false, false},
      {"00:02.0 VGA compatible controller: Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]",
       false, false},
      {"00:02.0 VGA compatible controller: Intel Corporation TigerLake-H GT1 [UHD Graphics] (rev "
       "01)",
       false, false},
      {"00:02.0 VGA compatible controller: Intel Corporation Iris Plus Graphics G7 (rev 07)", false,
       false},
      {"00:02.0 VGA compatible controller: Intel Corporation Iris Pro Graphics 6200 (rev 0a)",
       false, false},
      {"00:02.0 VGA compatible controller: Intel Corporation Atom Processor Z36xxx/Z37xxx Series "
       "Graphics & Display (rev 0e)",
       false, false},
      // Other vendors, "arc" inside AMD code names included.
      {"04:00.0 VGA compatible controller: Advanced Micro Devices, Inc. [AMD/ATI] Barcelo (rev c1)",
       false, true},
      {"01:00.0 VGA compatible controller: Advanced Micro Devices, Inc. [AMD/ATI] Oland GL "
       "[FirePro "
       "W2100 / Barco MXRT 2600]",
       false, true},
      {"03:00.0 VGA compatible controller: Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon "
       "RX 6800/6800 XT / 6900 XT] (rev c1)",
       false, true},
      {"01:00.0 VGA compatible controller: NVIDIA Corporation GA102 [GeForce RTX 3090] (rev a1)",
       false, false},
      {"01:00.0 3D controller: NVIDIA Corporation TU104GL [Quadro RTX 4000] (rev a1)", false,
       false},
      {"00:0f.0 VGA compatible controller: VMware SVGA II Adapter", false, false},
  };
  for (const auto& c : cases) {
    const auto names = parse_video_controllers(c.line + "\n");
    ASSERT_EQ(names.size(), 1u) << c.line;
    EXPECT_EQ(is_intel_arc_xe(names[0], ControllerNaming::pci_ids), c.intel) << c.line;
    EXPECT_EQ(is_amd_gpu(names[0]), c.amd) << c.line;
  }
}

TEST(Decision, PreXeIntelOnLinuxGetsNoXpuAdvice) {
  const NvidiaProbe absent{false, std::nullopt,
                           "nvidia-smi not found — no NVIDIA CUDA GPU detected."};
  const std::vector<std::string> old_chip{
      "Intel Corporation 2nd Generation Core Processor Family Integrated Graphics Controller"};
  const auto none = decide_hardware(absent, 65536, old_chip, ControllerNaming::pci_ids);
  EXPECT_EQ(none.summary, absent.text);
  EXPECT_EQ(none.recommended_model_id, "small-music");
  const std::vector<std::string> both{old_chip[0], "Intel Corporation DG2 [Arc A770]"};
  const auto arc = decide_hardware(absent, 65536, both, ControllerNaming::pci_ids);
  EXPECT_EQ(arc.summary,
            "Intel Corporation DG2 [Arc A770] · ~64.0 GB system RAM (shared GPU memory)");
  EXPECT_EQ(arc.recommended_model_id, "medium");
}

// The probe against fake nvidia-smi and video-controller programs (lspci, or
// PowerShell on Windows) first on PATH.
class ProbeTest : public ::testing::Test {
 protected:
  void nvidia(const testing::FakeRun& run) { bin_.add("nvidia-smi", run); }
  void controllers(testing::FakeRun run) {
    bin_.add(video_controller_query().program.string(), run);
  }
  testing::FakeRun listing(const std::vector<std::string>& names) {
    return {.out = testing::video_listing(names)};
  }
  testing::FakePrograms bin_;
};

TEST_F(ProbeTest, CombinesBothProgramsAndTheMemory) {
  nvidia({.out = "NVIDIA GeForce RTX 4090, 24564\nNVIDIA GeForce RTX 3060, 12288\n"});
  controllers(listing({"Intel(R) Arc(TM) A770 Graphics"}));
  const auto info = probe_hardware();
  EXPECT_TRUE(info.nvidia_present);
  EXPECT_EQ(info.summary, "NVIDIA GeForce RTX 4090 · ~24.0 GB VRAM");
  EXPECT_EQ(info.vram_total_mb, 24564u);
  EXPECT_EQ(info.recommended_model_id, "medium");
  EXPECT_THAT(bin_.calls("nvidia-smi").at(0).args,
              ElementsAre("--query-gpu=name,memory.total", "--format=csv,noheader,nounits"));
}

TEST_F(ProbeTest, AnIntelArcListedByTheSystemWithoutNvidia) {
  controllers(listing({"Intel(R) UHD Graphics", "Intel(R) Arc(TM) A770 Graphics"}));
  bin_.only_these();
  const auto info = probe_hardware();
  EXPECT_FALSE(info.nvidia_present);
  EXPECT_TRUE(info.summary.starts_with("Intel(R) Arc(TM) A770 Graphics · ~")) << info.summary;
}

TEST_F(ProbeTest, MissingMemoryFigureFallsBackToSystemMemory) {
  nvidia({.out = "Tesla T4, [N/A]\n"});
  controllers({.exit_code = 1});
  const auto info = probe_hardware();
  EXPECT_EQ(info.summary, "Tesla T4");
  EXPECT_EQ(info.vram_total_mb, *total_physical_memory() / (1024 * 1024));
  EXPECT_FALSE(info.medium_eligible);
}

TEST_F(ProbeTest, FailingOrSilentProgramsOnlyChangeTheTexts) {
  nvidia({.err = "driver mismatch\n", .exit_code = 9});
  controllers({});
  EXPECT_EQ(probe_hardware().summary, "nvidia-smi failed: driver mismatch");
  nvidia({});
  EXPECT_EQ(probe_hardware().summary, "nvidia-smi returned no GPUs.");
}

TEST_F(ProbeTest, SlowProgramsAreWaitedForAtMostFiveSeconds) {
  nvidia({.out = "Late GPU, 24564\n", .delay = 3s});
  controllers({.out = testing::video_listing({"AMD Radeon(TM) Graphics"}), .delay = 4s});
  const auto start = std::chrono::steady_clock::now();
  const auto info = probe_hardware();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
  EXPECT_EQ(info.summary, "nvidia-smi timed out — continuing without GPU details.");
  EXPECT_FALSE(info.nvidia_present);
}

}  // namespace
}  // namespace ov
