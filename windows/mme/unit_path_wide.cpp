// unit_path's UTF-16 forms, for the parts that keep their paths in UTF-16.
#include "windows/mme/unit_path.h"
#include "windows/mme/unit_path_forms.h"

namespace mme {

using namespace unit_path_forms;

void BuildUnitPath(UnitPathW& unit, int index, const wchar_t* device_name) {
    unit.index = index;
    FormatPath(unit.path, device_name, index + 1);
}

int ProbeUnit(const wchar_t* path) { return Probe(path); }

BOOL OneShotRequest(const wchar_t* path, DWORD code, void* record, DWORD size) {
    return OneShot(path, code, record, size);
}

}  // namespace mme
