#include <gtest/gtest.h>

#include "platform/system.h"

namespace ov {
namespace {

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

}  // namespace
}  // namespace ov
