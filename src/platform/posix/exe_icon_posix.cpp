#include "platform/exe_icon.h"

namespace ov {

Status replace_exe_icons(const std::filesystem::path&, const std::vector<IconFrame>&) {
  // ELF programs have no resource section; the desktop entry supplies the icon.
  return fail("executable icon resources are a Windows feature");
}

}  // namespace ov
