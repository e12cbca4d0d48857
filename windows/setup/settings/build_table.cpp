/*
 * Defines kBuild for the build that TVCF_BUILD selects at compile time; another value, or none,
 * stops the compilation. The initialisers are positional, so they must follow the order of
 * BuildTable's fields.
 */
#include "windows/setup/settings/build_table.h"

#include "windows/mme/unit_path.h"
#include "windows/setup/settings/resource_ids.h"

namespace settings {

#if TVCF_BUILD == 6360
const BuildTable kBuild = {mme::kDeviceName6360,  IDD_SETTINGS_6360, IDS_TITLE_6360,
                           IDS_CANNOT_OPEN_6360, IDS_IN_USE_6360,   IDS_POWER_CYCLE_6360};
#elif TVCF_BUILD == 7360
const BuildTable kBuild = {mme::kDeviceName7360,  IDD_SETTINGS_7360, IDS_TITLE_7360,
                           IDS_CANNOT_OPEN_7360, IDS_IN_USE_7360,   IDS_POWER_CYCLE_7360};
#else
#error "TVCF_BUILD names the build: 6360 or 7360"
#endif

}  // namespace settings
