// Orvik Vask host. The desktop window and tray arrive with the desktop shell;
// until then the program reports where it keeps its files and exits.
#include <cstdio>

#include "platform/system.h"
#include "storage/locations.h"

int main() {
  std::printf("Orvik Vask %s\nuser data: %s\nlog: %s\n", OV_VERSION,
              ov::path_text_lossy(ov::user_data_dir()).c_str(),
              ov::path_text_lossy(ov::backend_log_path()).c_str());
  return 0;
}
