/*
 * Checks how graphics hardware is recognised from the text that lspci prints.
 * parse_video_controllers picks out the display devices and reduces each line to a vendor and
 * device name, and is_intel_arc_xe and is_amd_gpu then classify that name. The second test sends
 * full lspci lines through both steps, so a change in how names are cut can also make its
 * classification checks fail.
 */
#include <gtest/gtest.h>

#include "hardware/hardware.h"
#include "platform/system.h"

namespace ov {
namespace {

TEST(VideoControllers, ReadsDisplayClassesFromLspci) {
  // The host bridge is dropped although it is an Intel device, because the class before the colon
  // decides. The other three lines cover the accepted classes and keep their order. Slot, class
  // and a trailing revision are removed while the brackets stay: "01:00.0 3D controller: NVIDIA
  // Corporation GA107M [GeForce RTX 3050 Mobile] (rev a1)" becomes "NVIDIA Corporation GA107M
  // [GeForce RTX 3050 Mobile]". The last line has no revision and must not lose its end.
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
  // One lspci line with the answer expected from each classifier. Both are false for a vendor that
  // is neither, such as NVIDIA or VMware.
  struct Case {
    std::string line;
    bool intel, amd;
  };
  // Several rows differ in one detail that a simpler rule would miss. TigerLake-LP with Iris Xe
  // counts but TigerLake-H with UHD Graphics does not, so the code name alone cannot decide. Arrow
  // Lake-S and Battlemage count although their brackets say just "Intel Graphics". "Xeon E3-1200"
  // begins with "Xe" and "Barcelo" contains "arc", so a bare substring search would wrongly accept
  // both.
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
    // Each line is parsed alone, so a failure points to one device.
    const auto names = parse_video_controllers(c.line + "\n");
    // Must come before names[0], which is undefined on an empty vector. A failure here ends the
    // whole test, so the remaining cases are not run.
    ASSERT_EQ(names.size(), 1u) << c.line;
    // The naming argument says that the name is in pci.ids style, as lspci prints it.
    EXPECT_EQ(is_intel_arc_xe(names[0], ControllerNaming::pci_ids), c.intel) << c.line;
    // Both classifiers run on every name, so an Intel part taken for AMD fails as well. For the
    // Barcelo row the name is "Advanced Micro Devices, Inc. [AMD/ATI] Barcelo", which must give
    // false above and true here.
    EXPECT_EQ(is_amd_gpu(names[0]), c.amd) << c.line;
  }
}

}  // namespace
}  // namespace ov
