#include "config/save_config.h"

#include "config/autostart.h"

namespace sz {

void SaveConfiguration(const ConfigValues& values) {
  // A failed write leaves the start at login unchanged.
  WriteConfiguration(values);
  SetStartWithWindows(values.startWithWindows);
}

}  // namespace sz
