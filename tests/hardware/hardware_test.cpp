/*
 * Checks how GPU facts become a recommendation, first stage by stage on hand-made input and then
 * end to end. nvidia_probe_from_run turns a captured run into an NvidiaProbe, the keyword
 * functions classify controller names, and decide_hardware combines both with the system memory
 * into summary, advice and model id. The ProbeTest cases run probe_hardware against fake programs,
 * so the same texts have to come out of real child processes. Sizes are in MB throughout and are
 * shown as GB after division by 1024.
 */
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

// Wraps a run that did start, so even a non-zero exit code is a successful Result here. A program
// that could not be started is written as fail(...) in the table instead.
Result<CapturedRun> ran(int code, std::string out, std::string err = "") {
  return CapturedRun{code, false, std::move(out), std::move(err)};
}

// A run has to pass three hurdles before its output counts: it started, it exited with 0, and it
// printed something other than whitespace. After that the first line is split at its commas into a
// name and a memory figure, and further fields or lines are ignored.
TEST(NvidiaProbe, ReadsTheFirstLineOnly) {
  struct Case {
    Result<CapturedRun> run;
    bool present;
    // Empty when the memory field is missing or is not a finite number; the card still counts as
    // present and the text is then its bare name.
    std::optional<std::uint64_t> vram;
    std::string text;
  };
  // On a non-zero exit the trimmed stderr gives the reason, with "no GPU reported" when it is
  // empty. An empty name becomes "NVIDIA GPU". Memory is read as a floating-point number and cut
  // to whole MB: 1.2e4 gives 12000, shown as 12000 / 1024 = 11.7 GB, 10240.9 gives 10240, and -5
  // is raised to 0.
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

// Intel's plain "Graphics" name counts as Xe, whereas the UHD and HD names do not. The match
// ignores case and does not ask for the word "Intel", as the "Search" row shows.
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
    // The naming argument matters: the same kind of name is judged differently under
    // ControllerNaming::pci_ids, which has its own test below.
    EXPECT_EQ(is_intel_arc_xe(c.name, ControllerNaming::driver), c.intel) << c.name;
    EXPECT_EQ(is_amd_gpu(c.name), c.amd) << c.name;
  }
}

// The order is NVIDIA, then Intel Arc or Xe, then AMD, then nothing found. The first row has both
// an NVIDIA and an Arc card and must report the NVIDIA one with its own 24564 MB, not the 65536 MB
// of system memory.
TEST(Decision, FirstApplyingCaseWins) {
  const NvidiaProbe absent{false, std::nullopt,
                           "nvidia-smi not found — no NVIDIA CUDA GPU detected."};
  struct Case {
    NvidiaProbe nvidia;
    std::optional<std::uint64_t> ram;
    std::vector<std::string> controllers;
    std::string summary, advice;
    // The card's memory if the NVIDIA probe has a figure, otherwise the system memory, and empty
    // when neither is known.
    std::optional<std::uint64_t> vram_total;
    bool eligible;
  };
  // The limits are compared in MB before rounding. An NVIDIA card needs more than 10240 MB, so
  // 10240 fails and 10241 passes. Intel needs at least 32768 MB of system memory: 32767 / 1024 is
  // 31.999, which prints as 32.0 GB just like 32768, yet is refused. The Intel rows also show that
  // the first matching controller is taken, even when it is not first in the list.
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
    // The model id follows from eligibility alone, so the table needs no column for it.
    EXPECT_EQ(info.recommended_model_id, c.eligible ? "medium" : "small-music") << c.summary;
  }
}

// Comparing the whole dump makes key order part of the check. The default nlohmann::json object
// sorts its keys, so switching to it would put "advice" before "summary" and fail here.
TEST(Decision, JsonKeysInOrder) {
  const auto info =
      decide_hardware({true, 24564, "RTX"}, std::nullopt, {}, ControllerNaming::driver);
  EXPECT_EQ(hardware_info_json(info).dump(),
            R"({"summary":"RTX","advice":"This machine looks ready for Medium. Small Music still )"
            R"(works if you share the GPU with OBS / VTuber apps.","nvidiaPresent":true,)"
            R"("vramTotalMb":24564,"mediumEligible":true,"recommendedModelId":"medium"})");
  // Unknown memory is sent as an explicit null. at() throws on a missing key, so leaving the key
  // out would fail as well.
  EXPECT_EQ(hardware_info_json(decide_hardware({}, std::nullopt, {}, ControllerNaming::driver))
                .at("vramTotalMb"),
            nullptr);
}

// Under the PCI id naming, a name that merely contains "Intel" and "Graphics" is not enough,
// because older integrated chips carry both words.
TEST(Decision, PreXeIntelOnLinuxGetsNoXpuAdvice) {
  const NvidiaProbe absent{false, std::nullopt,
                           "nvidia-smi not found — no NVIDIA CUDA GPU detected."};
  const std::vector<std::string> old_chip{
      "Intel Corporation 2nd Generation Core Processor Family Integrated Graphics Controller"};
  const auto none = decide_hardware(absent, 65536, old_chip, ControllerNaming::pci_ids);
  // No controller applies, so the summary falls back to the NVIDIA probe's text, and 65536 MB of
  // memory does not earn the larger model.
  EXPECT_EQ(none.summary, absent.text);
  EXPECT_EQ(none.recommended_model_id, "small-music");
  // The old chip comes first to show that it is passed over rather than ending the search.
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
  // A later call within the same test replaces the earlier answer.
  void nvidia(const testing::FakeRun& run) { bin_.add("nvidia-smi", run); }
  void controllers(testing::FakeRun run) {
    // The program name is taken from the query itself, so the fake stands in for whichever program
    // this platform runs.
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
  // noheader makes the first line a card instead of column titles, and nounits leaves the memory
  // as a bare number; the parser relies on both.
  EXPECT_THAT(bin_.calls("nvidia-smi").at(0).args,
              ElementsAre("--query-gpu=name,memory.total", "--format=csv,noheader,nounits"));
}

TEST_F(ProbeTest, AnIntelArcListedByTheSystemWithoutNvidia) {
  controllers(listing({"Intel(R) UHD Graphics", "Intel(R) Arc(TM) A770 Graphics"}));
  // No fake nvidia-smi was added, so one installed on the test machine must be kept out of reach
  // or it would win over the Arc card.
  bin_.only_these();
  const auto info = probe_hardware();
  EXPECT_FALSE(info.nvidia_present);
  // Only the start is compared, since the amount that follows depends on the machine's memory.
  EXPECT_TRUE(info.summary.starts_with("Intel(R) Arc(TM) A770 Graphics · ~")) << info.summary;
}

TEST_F(ProbeTest, MissingMemoryFigureFallsBackToSystemMemory) {
  nvidia({.out = "Tesla T4, [N/A]\n"});
  controllers({.exit_code = 1});
  const auto info = probe_hardware();
  EXPECT_EQ(info.summary, "Tesla T4");
  // The memory function reports bytes, hence the division to get MB.
  EXPECT_EQ(info.vram_total_mb, *total_physical_memory() / (1024 * 1024));
  // Holds however much memory the test machine has: system memory fills the figure but does not
  // make a card of unknown size eligible.
  EXPECT_FALSE(info.medium_eligible);
}

TEST_F(ProbeTest, FailingOrSilentProgramsOnlyChangeTheTexts) {
  nvidia({.err = "driver mismatch\n", .exit_code = 9});
  // An empty FakeRun prints nothing and exits with 0, so there is no controller to fall back on
  // and the NVIDIA text becomes the summary.
  controllers({});
  EXPECT_EQ(probe_hardware().summary, "nvidia-smi failed: driver mismatch");
  nvidia({});
  EXPECT_EQ(probe_hardware().summary, "nvidia-smi returned no GPUs.");
}

// Waiting for both programs to finish one after the other would take 3 + 4 = 7 seconds. The
// summary shows that both were given up: had the controller listing been read, the AMD card would
// have replaced the timeout text.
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
