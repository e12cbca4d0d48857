// What tvkd-sim's port-class commands and the tests of the port-class pins
// share: the forms of the 2000/XP driver's kernel-streaming records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "windows/kernel/tools/sim_session.h"

namespace tvkd_sim {

// A GUID in registry form, upper case: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
std::string guid_text(const GUID& guid);
// A KSDATAFORMAT with its WAVEFORMATEX: PCM at 44,100 Hz, FormatSize bytes.
std::vector<uint8_t> pcm_data_format(USHORT channels, USHORT bits);
// A port-class filter descriptor as "pc describe" prints it (without its end
// line): pins with their ranges, nodes, connections (the filter is -1).
std::vector<std::string> describe_filter(const PCFILTER_DESCRIPTOR& filter);

}  // namespace tvkd_sim
